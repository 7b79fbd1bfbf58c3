# Front door: `make demo` runs the tour through the host, `make test` runs
# every test. Both install what they need on a fresh Debian 12 machine.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
PACKAGES := g++ cmake ninja-build pkg-config libgtest-dev libbenchmark-dev libgmp-dev libmpfr-dev \
  libutf8proc-dev libtbb-dev libopenblas-dev liblapacke-dev

.PHONY: deps build demo test test-unit test-asan test-tsan test-one-cpu bench clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/bin/orvek-host examples/tour.ov

# Every test: the release build, then the AddressSanitizer + UBSan build, then
# the parallel layer and the concurrency stress under ThreadSanitizer.
test: test-unit test-asan test-tsan

test-unit: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEDUVEZE_SANITIZE=address -DVEDUVEZE_BENCH=OFF
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)-asan -j $(JOBS) --output-on-failure

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEDUVEZE_SANITIZE=thread -DVEDUVEZE_BENCH=OFF
	cmake --build $(BUILD)-tsan -j $(JOBS) --target unit_tests
	TSAN_OPTIONS=halt_on_error=1 $(BUILD)-tsan/bin/unit_tests --gtest_filter='ParallelFor*:FoldParallel*:*Parallel*:Stress*'

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
