# Front door: `make demo` runs the network demo unikernel, `make test` runs all tests.
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_SECCOMP ?= build-seccomp
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan build-seccomp demo hello test test-normal test-asan test-seccomp bench soak soak-short install clean

all: build

# Build and test dependencies, from Debian's packages when missing.
deps:
	scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DQUIB_SANITIZE=address,undefined -DQUIB_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# The hardened monitor: a system-call allow-list once set-up is done.
build-seccomp: deps
	cmake -S . -B $(BUILD_SECCOMP) -G Ninja -DQUIB_SECCOMP=ON -DQUIB_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_SECCOMP) -j $(JOBS)

# A unikernel that answers ping on a TAP device in a network namespace of its own (needs root).
demo: build
	scripts/demo.sh $(BUILD)

# The smallest run: a unikernel that greets and halts.
hello: build
	$(BUILD)/dravo-quib --mem=2 --net=@3 $(BUILD)/guest/hello Hello from the command line 3</dev/null

test: test-normal test-asan

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# The whole suite on the hardened monitor.
test-seccomp: build-seccomp
	ctest --test-dir $(BUILD_SECCOMP) --output-on-failure -j $(JOBS)

bench: build
	scripts/deps.sh --bench
	bench/run.sh $(BUILD)

# Load and soak: 1,000 monitors at once, floods for 10 minutes, 1 GiB to a slow pipe (needs root).
soak: build
	bench/soak.sh $(BUILD)

# The same, flooding for 20 s only: CI runs it.
soak-short: build
	bench/soak.sh $(BUILD) --short

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_SECCOMP)
