# Thin front door over CMake presets; see README.md.
PRESET ?= debug
JOBS ?= $(shell nproc)
# Let ccache hit across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build test fuzz fuzz-run run bench test-tsan format clean
all: build

deps: ; bash scripts/install-deps.sh
build: ; cmake --preset $(PRESET) >/dev/null && cmake --build --preset $(PRESET) -j $(JOBS)
# The libFuzzer harnesses (clang), built and run for a few seconds each from their seeds.
FUZZ_STEPS = cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS) && { ctest --preset fuzz -j $(JOBS) \
	|| { python3 scripts/test-failures.py build/fuzz/Testing/Temporary/LastTest.log; exit 1; }; }
# The whole run (debug preset, no label) ends with the fuzz harnesses.
# A failed run ends with why each failed test failed (the summary above names them only).
test: deps ; $(MAKE) build && { ctest --preset $(PRESET) -j $(JOBS) -LE tsan-only $(if $(L),-L $(L)) \
	|| { python3 scripts/test-failures.py build/$(PRESET)/Testing/Temporary/LastTest.log; exit 1; }; } \
	$(if $(L)$(filter-out debug,$(PRESET)),,&& $(FUZZ_STEPS))
fuzz: deps ; $(FUZZ_STEPS)
# A longer run of one harness by hand: make fuzz-run NAME=url SECONDS=600
fuzz-run: ; build/fuzz/fuzz/fuzz_$(NAME) -max_total_time=$(or $(SECONDS),600) -timeout=10 \
	-rss_limit_mb=2048 -max_len=65536 -artifact_prefix=build/fuzz/fuzz/crashes/$(NAME)- \
	build/fuzz/fuzz/found/$(NAME) fuzz/corpus/$(NAME)
run: deps ; $(MAKE) build PRESET=release && ./scripts/run.sh build/release $(ARGS)
# The runner fails the run when a benchmark leaves a process behind.
bench: deps ; $(MAKE) build PRESET=release && ./scripts/run-bench.py ./build/release/bench/quorel_bench $(BENCH_ARGS)
test-tsan: deps ; $(MAKE) build PRESET=tsan && ctest --preset tsan -j $(JOBS) -L concurrency
format: ; git ls-files '*.h' '*.cpp' | xargs clang-format -i
clean: ; rm -rf build
