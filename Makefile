# The two commands of the README: `make run` and `make test`. Each installs what is missing first.
.PHONY: run build test tsan bench deps clean

ARGS ?=
JOBS ?= $(shell nproc)

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMOX_TESTS=OFF >/dev/null
	@ninja -C build pelmox

run: build
	./build/pelmox $(ARGS)

# AddressSanitizer and UndefinedBehaviorSanitizer over every test: unit tests and the real executable
# against the fake provider.
test: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMOX_SANITIZE=address,undefined >/dev/null
	@ninja -C build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

# The concurrency tests under ThreadSanitizer: only the test programs labelled "concurrency" in CMakeLists.txt
# are built and run. The first report ends the test (it fails), with both stacks of a lock-order inversion.
# StoreCrash kills a single-threaded child at random moments of a multi-megabyte save: under ThreadSanitizer's
# slowdown no save completes in its window, and the ASan run covers it.
TSAN_RUN_OPTIONS = halt_on_error=1 second_deadlock_stack=1
TSAN_SKIP = ^StoreCrash\.
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMOX_SANITIZE=thread >/dev/null
	@ninja -C build-tsan -j $(JOBS) concurrency_tests
	@cd build-tsan && TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" ctest -L concurrency -E '$(TSAN_SKIP)' --output-on-failure -j $(JOBS)

bench:
	@bash scripts/install-deps.sh bench
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMOX_TESTS=OFF >/dev/null
	@ninja -C build pelmox fake_provider fake_mcp_server benches
	@bash bench/run.sh build

clean:
	rm -rf build build-asan build-tsan
