# Everything the project needs, from a fresh machine: `make test` installs what is missing,
# configures, builds and runs the whole suite; `make demo` runs the driver against the simulator.

BUILD       ?= build
BUILD_TYPE  ?= RelWithDebInfo
JOBS        ?= $(shell nproc)
SUDO        := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages for the build, the tests and the tools.
APT_PACKAGES := gcc g++ cmake ninja-build pkg-config \
                libgtest-dev libgmock-dev \
                umockdev libumockdev-dev libglib2.0-dev \
                i2c-tools clang-format
# Python packages (module name=pip requirement).
PIP_PACKAGES :=

SOURCES = $(shell git ls-files '*.cpp' '*.hpp' '*.h' '*.c' 2>/dev/null)

.PHONY: all deps configure build test demo format format-check clean

all: build

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@missing=""; \
	for spec in $(PIP_PACKAGES); do \
	  python3 -c "import $${spec%%=*}" 2>/dev/null || missing="$$missing $${spec#*=}"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Python packages:$$missing"; \
	  python3 -m pip install -q $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build format-check
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/examples/sim_demo

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

clean:
	rm -rf $(BUILD)
