# Each target does all set-up itself: bootstrap, configure, build, run.
BUILD ?= build
BENCH_BUILD ?= build-release
JOBS ?= $(shell nproc)

.PHONY: bootstrap build demo test bench clean

bootstrap:
	@sh scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The test card through the vignette example: out/demo.png.
demo: build
	mkdir -p out
	$(BUILD)/tools/make_test_card out/test_card.png
	$(BUILD)/tools/qelfx -s examples/shaders/vignette.frag --float strength=0.8 -o out/demo.png out/test_card.png
	@echo "qelfx wrote out/demo.png"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# One table: every row against its raw-GL floor, measured in the same run.
bench:
	@sh scripts/bootstrap.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQELFX_BUILD_TESTS=OFF -DQELFX_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_suite
	sh scripts/run_benchmarks.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) build-asan
