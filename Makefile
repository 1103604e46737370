# The two commands of the README. Both install what is missing first.
BUILD ?= build
# CI sets TOVAN_WERROR=ON: compiler warnings then fail the build.
TOVAN_WERROR ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

.PHONY: run test build deps bench clean

deps:
	@scripts/deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVAN_WERROR=$(TOVAN_WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The main job: build the bundle and walk through it on a simulated Mac.
run: build
	@scripts/demo $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@bench/laufen $(BUILD)

clean:
	rm -rf $(BUILD)
