# Front door: `make demo` runs the network demo unikernel, `make test` runs all tests.
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_SECCOMP ?= build-seccomp
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan build-seccomp demo container-demo hello test test-normal test-asan test-seccomp bench soak soak-short install clean

all: build

# Build and test dependencies, from Debian's packages when missing.
deps:
	scripts/deps.sh

# Building never installs anything; demo, test and bench bring in what they need.
build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan:
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DQUIB_SANITIZE=address,undefined -DQUIB_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# The hardened monitor: a system-call allow-list once set-up is done.
build-seccomp:
	cmake -S . -B $(BUILD_SECCOMP) -G Ninja -DQUIB_SECCOMP=ON -DQUIB_TESTS=ON -DQUIB_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_SECCOMP) -j $(JOBS)

# A unikernel that answers ping on a TAP device in a network namespace of its own (needs root).
demo: deps
	$(MAKE) build
	scripts/demo.sh $(BUILD)

# The same demo as a container: a containerd and a CNI network of its own, quib-runc through ctr (needs root).
container-demo: deps
	$(MAKE) build
	scripts/container-demo.sh $(BUILD)

# The smallest run: a unikernel that greets and halts. Its net descriptor is
# a FIFO held open for reading and writing, which never becomes readable, so
# a guest waiting in poll really waits (/dev/null is always readable).
hello: build
	fifo=$(BUILD)/hello.fifo; rm -f $$fifo; mkfifo $$fifo; \
	{ rm $$fifo; $(BUILD)/dravo-quib --mem=2 --net=@3 $(BUILD)/guest/demos/hello Hello from the command line; } 3<>$$fifo

# Every test: the normal, sanitizer and hardened builds, and the short soak.
test: deps
	$(MAKE) test-normal test-asan test-seccomp soak-short

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# The whole suite on the hardened monitor.
test-seccomp: build-seccomp
	ctest --test-dir $(BUILD_SECCOMP) --output-on-failure -j $(JOBS)

bench: deps
	scripts/deps.sh --bench
	$(MAKE) build
	bench/run.sh $(BUILD)

# Load and soak: 1,000 monitors at once, floods for 10 minutes, 1 GiB to a slow pipe (needs root).
soak: build
	bench/soak.sh $(BUILD)

# The same, flooding for 20 s only: CI runs it.
soak-short: build
	bench/soak.sh $(BUILD) --short

# The monitor, its man page and the guest kit (CMake package, pkg-config file),
# under PREFIX when given, else CMake's default (/usr/local). The build is
# configured for that prefix, where the kit's debug information finds its
# installed sources.
install:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) $(if $(PREFIX),-DCMAKE_INSTALL_PREFIX=$(PREFIX))
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_SECCOMP)
