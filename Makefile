# The two commands of the README. Both install what is missing first.
BUILD ?= build
# CI sets TOVAN_WERROR=ON: compiler warnings then fail the build.
TOVAN_WERROR ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

.PHONY: run test build bundle dmg deps bench clean

deps:
	@scripts/deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVAN_WERROR=$(TOVAN_WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Only the program's bundle (no tests, no benchmarks).
bundle: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVAN_WERROR=$(TOVAN_WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target tovan_bundle

# The Mac release: a self-contained, signed bundle in a disk image (macOS only; see
# scripts/mac-release for signing and notarisation).
dmg:
	@scripts/mac-release $(BUILD)-release

# The main job: build the bundle and walk through a set-up on a simulated Mac.
run: bundle
	@scripts/demo $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@bench/laufen $(BUILD)

clean:
	rm -rf $(BUILD)
