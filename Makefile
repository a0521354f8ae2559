# Everything the project needs, from a fresh machine: `make test` installs what is missing,
# configures, builds and runs the whole suite; `make demo` builds the library and the two tools
# alone and runs the driver against the simulator.

BUILD       ?= build
DEMO_TREE   := build-demo
BENCH_TREE  := build-bench
PYASAN_TREE := build-pyasan
FUZZ_TREE   := build-fuzz
BUILD_TYPE  ?= RelWithDebInfo
JOBS        ?= $(shell nproc)
SUDO        := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages for the build, the tests and the tools.
APT_PACKAGES := gcc g++ cmake ninja-build pkg-config \
                libgtest-dev libgmock-dev \
                umockdev libumockdev-dev libglib2.0-dev \
                i2c-tools clang-format libbenchmark-dev tmux \
                libjs-three chromium chromium-driver
# Python packages: pybind11 3 builds the module; pytest runs its tests; mypy checks its stub;
# NumPy, optional for users, is needed by the tests of the stream batches; Selenium drives the
# system's Chromium in the live view's browser tests.
PIP_PACKAGES := 'pybind11>=3' pytest mypy numpy selenium
PIP_CHECK    := import pybind11, pytest, mypy, numpy, selenium; assert int(pybind11.__version__.split(".")[0]) >= 3

# Every optional part of the build, asked for by name so that a missing dependency fails the
# configure step instead of leaving tests out.
ALL_PARTS := -DORVANE_BUILD_TESTS=ON -DORVANE_BUILD_TOOLS=ON -DORVANE_BUILD_EXAMPLES=ON \
             -DORVANE_BUILD_BENCH=ON -DORVANE_BUILD_FUZZ=ON -DORVANE_BUILD_PYTHON=ON \
             -DORVANE_SIM_I2C_DEV=ON -DORVANE_BUILD_VIEW=ON

# The demo runs orvanectl against orvane-sim: its own tree holds the library and the two tools,
# with the live view, and with the simulated i2c-dev when umockdev is installed (the build
# detects it); tests, examples, benchmarks, fuzzing and Python stay off, so it needs a compiler,
# CMake and Ninja only. An earlier value of the detected option is dropped (-U) so that a
# package installed since counts.
DEMO_PACKAGES := gcc g++ cmake ninja-build
DEMO_PARTS    := -DORVANE_BUILD_TOOLS=ON -DORVANE_BUILD_VIEW=ON -DORVANE_BUILD_TESTS=OFF \
                 -DORVANE_BUILD_EXAMPLES=OFF -DORVANE_BUILD_BENCH=OFF -DORVANE_BUILD_FUZZ=OFF \
                 -DORVANE_BUILD_PYTHON=OFF -UORVANE_SIM_I2C_DEV

SOURCES = $(shell git ls-files '*.cpp' '*.hpp' '*.h' '*.c' 2>/dev/null)

.PHONY: all deps configure build test demo demo-configure bench format format-check python-asan sanitize soak fuzz clean

all: build

# Installs the Debian packages of the list given that are missing.
define apt_install
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call apt_install,$(APT_PACKAGES))
	@python3 -c '$(PIP_CHECK)' 2>/dev/null || { \
	  echo "Installing Python packages: $(PIP_PACKAGES)"; \
	  python3 -m pip install -q --disable-pip-version-check $(PIP_PACKAGES); \
	}

# A tree configured by hand (the README's board build uses the default generator, and Release)
# keeps its own generator, and its build type unless BUILD_TYPE is given: it says which.
TREE_BUILD_TYPE = $(shell sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' $(BUILD)/CMakeCache.txt 2>/dev/null)
configure: deps
	@tree='$(TREE_BUILD_TYPE)'; type='$(BUILD_TYPE)'; \
	if [ -n "$$tree" ] && [ "$$tree" != "$$type" ]; then \
	  if [ '$(origin BUILD_TYPE)' = file ]; then \
	    type=$$tree; \
	    echo "$(BUILD)/ is a $$tree tree: built and tested as $$tree" \
	         "(make test BUILD_TYPE=$(BUILD_TYPE) changes it; BUILD=DIR uses another tree)"; \
	  else \
	    echo "$(BUILD)/ was a $$tree tree: configured as $$type now"; \
	  fi; \
	fi; \
	set -x; cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-G Ninja) \
	              -DCMAKE_BUILD_TYPE=$$type $(ALL_PARTS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build format-check
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) sanitize

# The C++ and C suites and the fuzz corpus again under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, each in its own tree (build-asan,
# build-tsan); any report fails the run.
SANITIZERS      := asan:address,undefined,float-cast-overflow tsan:thread
SANITIZER_TREES := $(foreach s,$(SANITIZERS),build-$(firstword $(subst :, ,$(s))))
sanitize: deps
	@set -e; for s in $(SANITIZERS); do \
	  dir=build-$${s%%:*}; \
	  cmake -S . -B $$dir -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=$${s#*:} \
	        $(ALL_PARTS) -DORVANE_BUILD_PYTHON=OFF -DORVANE_BUILD_BENCH=OFF > /dev/null; \
	  cmake --build $$dir -j $(JOBS); \
	  (cd $$dir && ctest --output-on-failure -j $(JOBS) -E '^demo$$'); \
	done

demo: demo-configure
	@cmake --build $(DEMO_TREE) -j $(JOBS)
	tools/demo.sh $(DEMO_TREE)

# The demo's tree configured; shows the one-line summary of the parts built.
demo-configure:
	$(call apt_install,$(DEMO_PACKAGES))
	@echo "Building the library, orvanectl and orvane-sim in $(DEMO_TREE)" \
	      "(the first time takes about a minute)..."
	@cmake -S . -B $(DEMO_TREE) $(if $(wildcard $(DEMO_TREE)/CMakeCache.txt),,-G Ninja) \
	       -DCMAKE_BUILD_TYPE=Release $(DEMO_PARTS) | grep '^-- orvane '


# The benchmarks, built in Release in their own tree: a table of figures against their goals on
# the terminal, the same figures in build/bench.json.
bench: deps
	cmake -S . -B $(BENCH_TREE) -G Ninja -DCMAKE_BUILD_TYPE=Release $(ALL_PARTS) \
	      -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_EXAMPLES=OFF -DORVANE_BUILD_FUZZ=OFF
	cmake --build $(BENCH_TREE) -j $(JOBS)
	mkdir -p $(BUILD)
	python3 bench/run_bench.py --paths $(BENCH_TREE)/bench/bench_paths.json --out $(BUILD)/bench.json

# One million frames with faults, ten thousand reconnects, 100,000 frames over a serial line that
# over-runs 1 % of requests, and 100,000 bursts per mode garbled as on a bus that mishandles clock
# stretching; figures in build/soak.json.
soak: build
	$(BUILD)/tests/orvane_soak --frames 1000000 --reconnects 10000 --overrun-frames 100000 \
		--garbled 100000 --out $(BUILD)/soak.json

# The Python suite against a module built with AddressSanitizer and UndefinedBehaviorSanitizer.
# The interpreter is not instrumented: the runtimes are preloaded and its leaks are not reported.
python-asan: deps
	cmake -S . -B $(PYASAN_TREE) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=address,undefined \
	      $(ALL_PARTS) -DORVANE_BUILD_BENCH=OFF
	cmake --build $(PYASAN_TREE) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:halt_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so)" \
	PYTHONPATH=$(PYASAN_TREE)/python:$(PYASAN_TREE)/tests \
	umockdev-wrapper python3 -m pytest -q -p no:cacheprovider tests/python

# libFuzzer targets (fuzz/) in their own clang tree, each run FUZZ_SECONDS seconds on a corpus
# grown in $(FUZZ_TREE)/ from the checked-in one; one line per target, non-zero if any crashed.
# clang is needed only here, so it is installed here rather than by deps.
FUZZ_SECONDS  ?= 600
FUZZ_PACKAGES := clang libclang-rt-14-dev cmake ninja-build
fuzz:
	$(call apt_install,$(FUZZ_PACKAGES))
	CC=clang CXX=clang++ cmake -S fuzz -B $(FUZZ_TREE) -G Ninja
	cmake --build $(FUZZ_TREE) -j $(JOBS)
	fuzz/run.sh $(FUZZ_TREE) $(FUZZ_SECONDS)

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

# Every tree the targets above create.
clean:
	rm -rf $(BUILD) $(DEMO_TREE) $(SANITIZER_TREES) $(PYASAN_TREE) $(BENCH_TREE) $(FUZZ_TREE)
