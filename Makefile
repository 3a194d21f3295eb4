# The two commands of the README: `make run` and `make test`. Each installs what is missing first.
.PHONY: run build test tsan fuzz crashtest faults bench soak deps clean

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

# Every libFuzzer target for FUZZ_SECONDS each (clang 14 with AddressSanitizer and UndefinedBehaviorSanitizer).
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPELMOX_FUZZ=ON -DPELMOX_TESTS=OFF >/dev/null
	@ninja -C build-fuzz -j $(JOBS) fuzzers
	@bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Crash safety: the service killed with SIGKILL at random moments while it saves the task file, config.toml and a
# capability manifest, ROUNDS times; every file must hold its old or its new content (scripts/crashtest.sh;
# SEED=N replays a run's random choices).
ROUNDS ?= 1000
crashtest: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMOX_SANITIZE=address,undefined >/dev/null
	@ninja -C build-asan -j $(JOBS) pelmox fake_provider
	@ROUNDS=$(ROUNDS) bash scripts/crashtest.sh build-asan

# The whole fault matrix behind the real executable, the cases whose retry schedules take minutes included
# (about 8 minutes: the cases run side by side, the longest being a provider that refuses connections).
faults: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMOX_SANITIZE=address,undefined >/dev/null
	@ninja -C build-asan -j $(JOBS) faults_test pelmox fake_mcp_server
	@cd build-asan && PELMOX_FAULTS_ALL=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
		UBSAN_OPTIONS=print_stacktrace=1 ctest -R '^faults_test\.' --output-on-failure -j 8

bench:
	@bash scripts/install-deps.sh bench
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMOX_TESTS=OFF >/dev/null
	@ninja -C build pelmox fake_provider fake_mcp_server benches
	@bash bench/run.sh build

# The service for SOAK_MINUTES (default 10) under 50 tabs over 20 tasks; prints memory, descriptors and threads at
# 1 minute, half-way and the end, and fails when they drift. Not part of CI.
SOAK_MINUTES ?= 10
soak: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMOX_TESTS=OFF >/dev/null
	@ninja -C build -j $(JOBS) pelmox fake_provider soak
	@SOAK_MINUTES=$(SOAK_MINUTES) bash bench/soak.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz
