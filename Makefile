# The two set-up commands are `make run` and `make test`; both install what is missing first.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup configure build run test install bench fuzz clean

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The desktop program needs a display; without one the headless daemon runs instead.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] && [ -x $(BUILD)/quaystone ]; then \
	  exec $(BUILD)/quaystone $(ARGS); else exec $(BUILD)/quaystoned $(ARGS); fi

# Then the service manager's concurrent paths once more under the thread sanitizer, in a build
# tree of its own; any report fails the run.
TSAN_TESTS ?= test_core
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_TSAN=ON >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@for t in $(TSAN_TESTS); do $(BUILD)-tsan/tests/$$t || exit 1; done

# The programs and the systemd units; PREFIX=/usr installs below /usr instead of /usr/local.
install: build
	@cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

bench:
	@scripts/setup bench
	@cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DQS_TESTS=OFF -DQS_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@for b in $(BUILD)-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done
	@for s in bench/*.sh; do bash $$s $(BUILD)-bench || exit 1; done

# Coverage-guided fuzzing of the decoders of outside input, with clang's libFuzzer.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/setup fuzz
	@CXX=clang++-19 cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_TESTS=OFF -DQS_FUZZ=ON >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)
	@for f in $(BUILD)-fuzz/fuzz/fuzz_*; do \
	  corpus=fuzz/corpus/$$(basename $$f); mkdir -p $(BUILD)-fuzz/corpus/$$(basename $$f); \
	  $$f -max_total_time=$(FUZZ_SECONDS) $(BUILD)-fuzz/corpus/$$(basename $$f) $$corpus || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-tsan
