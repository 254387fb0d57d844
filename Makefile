# Thin front door over CMake presets; see README.md.
PRESET ?= debug
JOBS ?= $(shell nproc)
# Let ccache hit across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build test run bench test-tsan format clean
all: build

deps: ; bash scripts/install-deps.sh
build: ; cmake --preset $(PRESET) >/dev/null && cmake --build --preset $(PRESET) -j $(JOBS)
test: deps ; $(MAKE) build && ctest --preset $(PRESET) -j $(JOBS) -LE tsan-only $(if $(L),-L $(L))
run: deps ; $(MAKE) build PRESET=release && ./scripts/run.sh build/release $(ARGS)
bench: deps ; $(MAKE) build PRESET=release && ./build/release/bench/quorel_bench $(BENCH_ARGS)
test-tsan: deps ; $(MAKE) build PRESET=tsan && ctest --preset tsan -j $(JOBS) -L concurrency
format: ; git ls-files '*.h' '*.cpp' | xargs clang-format -i
clean: ; rm -rf build
