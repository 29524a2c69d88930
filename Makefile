# Each target does all set-up itself: bootstrap, configure, build, run.
BUILD ?= build
BENCH_BUILD ?= build-release
PACKAGE_BUILD ?= build-package
JOBS ?= $(shell nproc)

.PHONY: bootstrap build demo test bench package clean

bootstrap:
	@sh scripts/bootstrap.sh all

build: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELFX_BUILD_TESTS=ON -DQELFX_BUILD_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)

# The test card through the vignette example: out/demo.png. Builds the
# library, its platform libraries, qelfx and the test-card tool, nothing
# else; a first configure leaves the tests and benchmarks out, so that their
# tools need not be installed (make test adds them).
demo:
	@sh scripts/bootstrap.sh demo
	@if [ -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD); else \
	    cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELFX_BUILD_TESTS=OFF -DQELFX_BUILD_BENCH=OFF; fi
	cmake --build $(BUILD) -j $(JOBS) --target qelfx make_test_card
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
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_suite qelfx
	sh scripts/run_benchmarks.sh $(BENCH_BUILD)

# The Debian package of the library, headers, pkg-config and CMake files,
# qelfx and the examples, for /usr.
package:
	@sh scripts/bootstrap.sh package
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	    -DQELFX_BUILD_TESTS=OFF -DQELFX_BUILD_BENCH=OFF
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(PACKAGE_BUILD) build-asan build-install
