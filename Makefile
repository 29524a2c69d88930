# Each target does all set-up itself: bootstrap, configure, build, run.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: bootstrap build demo test bench clean

bootstrap:
	@sh scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/tools/qelfx --info

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: bootstrap
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQELFX_BUILD_TESTS=OFF
	cmake --build build-release -j $(JOBS)
	sh scripts/run_benchmarks.sh build-release

clean:
	rm -rf $(BUILD) build-release build-asan
