# Front door: `make demo` runs the tour through the host, `make test` runs
# every test. Both install what they need on a fresh Debian 12 machine: the
# demo only what the module and the host build from, the tests the rest.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
DEMO_PACKAGES := g++ cmake ninja-build pkg-config libgmp-dev libmpfr-dev libutf8proc-dev \
  libeigen3-dev libsleef-dev
# The tests add GoogleTest and Benchmark, reference LAPACK (the oracle of the
# condition estimate) and clang's libFuzzer.
TEST_PACKAGES := $(DEMO_PACKAGES) libgtest-dev libbenchmark-dev liblapack-dev libblas-dev \
  libgfortran-12-dev clang libclang-rt-14-dev
PACKAGES ?= $(TEST_PACKAGES)

.PHONY: deps build demo test test-unit test-asan test-tsan test-one-cpu fuzz test-fuzz bench clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

# Configured every time (a quick no-op when nothing changed), since the demo
# and the tests configure the same build folder with different options.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEDUVEZE_TESTS=ON -DVEDUVEZE_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)

demo:
	@$(MAKE) --no-print-directory deps PACKAGES="$(DEMO_PACKAGES)"
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEDUVEZE_TESTS=OFF -DVEDUVEZE_BENCH=OFF
	cmake --build $(BUILD) -j $(JOBS) --target orvek-host veduveze
	$(BUILD)/bin/orvek-host examples/tour.ov

# Every test: the release build, then the AddressSanitizer + UBSan build, the
# parallel layer and the concurrency stress under ThreadSanitizer, two minutes
# of fuzzing, and the release suite again on a single processor.
test: test-unit test-asan test-tsan test-fuzz test-one-cpu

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
	TSAN_OPTIONS=halt_on_error=1 $(BUILD)-tsan/bin/unit_tests \
	  --gtest_filter='ParallelFor*:FoldParallel*:*Parallel*:Stress*:*Concurrent*:*Thread*'

# The release build's whole suite pinned to one processor: the module reads
# the affinity mask at load, so every parallel call takes its inline path.
test-one-cpu: build
	taskset -c 0 ctest --test-dir $(BUILD) --output-on-failure

# libFuzzer over every native function, with AddressSanitizer and UBSan
# (clang), for FUZZ_SECONDS. New inputs collect in $(BUILD)-fuzz/corpus and
# findings in $(BUILD)-fuzz/artifacts; the seeds in fuzz/corpus stay as they
# are. allocator_may_return_null: an allocation that fails comes back as a
# null pointer, as it does outside the sanitizer, for the module to refuse.
# Programs of up to 512 bytes from the start (-len_control=0): each holds a
# dozen calls or so, whose results feed the next ones.
FUZZ_SECONDS ?= 600
fuzz: deps
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEDUVEZE_FUZZ=ON -DVEDUVEZE_BENCH=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target veduveze_fuzz
	mkdir -p $(BUILD)-fuzz/corpus $(BUILD)-fuzz/artifacts
	ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(BUILD)-fuzz/bin/veduveze_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=512 -len_control=0 \
	  -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=$(BUILD)-fuzz/artifacts/ \
	  $(BUILD)-fuzz/corpus fuzz/corpus

# CI's share of fuzzing: two minutes.
test-fuzz:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=120

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz

# Our benchmarks beside NumPy's on the same inputs: the table (with the load
# average before and after) is printed and kept with a chart in
# bench-results/. Debian's interpreter, the one python3-numpy and
# python3-matplotlib install into; a python3 earlier on PATH may not see them.
# NumPy runs on OpenBLAS, the anchor of the linear algebra (the reference
# BLAS the tests install would make it 20-40x slower), in its own choice of
# kernel: compare.py refuses to run when threadpoolctl finds NumPy on another
# BLAS, and checks one product of NumPy's against ours.
# BUSY=N: then the same again with N processes spinning beside both sides,
# into bench-results/busy/, our times also set against the quiet ones
# (BUSY=0: the quiet pass alone). BENCH_FILTER=regex: only the matching cases.
BENCH_PACKAGES := python3 python3-numpy python3-matplotlib libopenblas0-pthread python3-threadpoolctl
BENCH_PYTHON ?= /usr/bin/python3
BUSY ?= 1
BENCH_FILTER ?=
BENCH_ARGS = --bench $(BUILD)/bin/compare_bench $(if $(BENCH_FILTER),--filter '$(BENCH_FILTER)')
bench: build
	@$(MAKE) --no-print-directory deps PACKAGES="$(BENCH_PACKAGES)"
	$(BENCH_PYTHON) bench/compare.py $(BENCH_ARGS) --out bench-results
	@if [ "$(BUSY)" != 0 ]; then \
	  $(BENCH_PYTHON) bench/compare.py $(BENCH_ARGS) --busy $(BUSY) --quiet-dir bench-results \
	    --out bench-results/busy; \
	fi
