# korvane: one command for every job. `make demo` and `make test` set up a fresh machine.
SHELL := /bin/bash
PYTHON ?= python3
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
VENV := .venv
VENV_PY := $(VENV)/bin/python
NODE_DIR := third_party/node_modules
CRATES_DIR := third_party/crates
JOBS ?= $(shell nproc)

APT_PACKAGES := build-essential cmake ninja-build pkg-config python3-dev python3-venv \
	nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libonig-dev libutf8proc-dev \
	libgtest-dev libbenchmark-dev json-schema-test-suite

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps deps-apt deps-npm deps-crates deps-venv configure build test test-cpp test-python test-pcache2 demo tsan asan bench clean wheel

all: build

## ---- dependencies -----------------------------------------------------------
deps: deps-apt deps-npm deps-crates deps-venv

# Install only when something is missing, so a second run costs a dpkg query.
deps-apt:
	@missing=$$(dpkg-query -W -f='$${Package} $${Status}\n' $(APT_PACKAGES) 2>/dev/null \
	    | awk '$$NF=="installed"{print $$1}' | sort | comm -13 - <(printf '%s\n' $(APT_PACKAGES) | sort)); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

deps-npm: $(NODE_DIR)/.stamp
$(NODE_DIR)/.stamp: third_party/package.json third_party/package-lock.json
	cd third_party && npm ci --ignore-scripts --no-audit --no-fund
	touch $@

# The crate sources of third_party/crate-lock.json (the npm packages are there already).
deps-crates: $(CRATES_DIR)/.stamp
$(CRATES_DIR)/.stamp: third_party/crate-lock.json | deps-npm
	$(PYTHON) cmake/fetch_third_party.py third_party $(NODE_DIR) $(CRATES_DIR)
	touch $@

deps-venv: $(VENV)/.stamp
$(VENV)/.stamp: requirements.txt
	[ -x $(VENV_PY) ] || $(PYTHON) -m venv $(VENV)
	$(VENV_PY) -m pip install -q --disable-pip-version-check -r requirements.txt
	touch $@

## ---- build ------------------------------------------------------------------
$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DKORVANE_WERROR=ON -DPython3_EXECUTABLE=$(abspath $(VENV_PY))

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

## ---- tests ------------------------------------------------------------------
test: build
	$(MAKE) --no-print-directory test-cpp test-python test-pcache2

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 900

test-python:
	PYTHONPATH=$(abspath $(BUILD_DIR))/python $(VENV_PY) -m pytest -q tests/python $(PYTEST_ARGS)

# Both suites once more with SQLite running on the engine's own page cache (the package
# build and install test, which does not depend on it, runs once).
test-pcache2:
	KORVANE_PERF_EXPERIMENTS=1 KORVANE_PERF_SQLITE_PCACHE2=1 $(MAKE) --no-print-directory test-cpp test-python \
	  PYTEST_ARGS='-m "not packaging"'

## ---- demo -------------------------------------------------------------------
demo: build
	PYTHONPATH=$(BUILD_DIR)/python $(VENV_PY) examples/demo.py

## ---- extras -----------------------------------------------------------------
# A test binary runs several times slower under a sanitizer; on a loaded machine the
# largest ones take most of half an hour.
SANITIZER_TEST_TIMEOUT ?= 5400
# ThreadSanitizer build of the C++ tests (not part of CI).
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=thread \
	  -DKORVANE_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=$(abspath $(VENV_PY))
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/support/tsan.supp)" ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout $(SANITIZER_TEST_TIMEOUT) $(if $(TESTS),-R '$(TESTS)')

# AddressSanitizer and UndefinedBehaviorSanitizer: the C++ tests, then the Python tests
# with the instrumented module (the sanitizer runtimes preloaded; the interpreter's own
# allocations are not leak-checked). Not part of CI.
asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=address,undefined \
	  -DKORVANE_BUILD_PYTHON=ON -DKORVANE_BUILD_BENCH=OFF -DPython3_EXECUTABLE=$(abspath $(VENV_PY))
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
	  LSAN_OPTIONS="suppressions=$(abspath tests/support/lsan.supp):print_suppressions=0" \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout $(SANITIZER_TEST_TIMEOUT) $(if $(TESTS),-R '$(TESTS)')
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
	  PYTHONPATH=$(abspath build-asan)/python $(VENV_PY) -m pytest -q -s -p no:cacheprovider -m "not packaging" tests/python

bench: build
	@ls $(BUILD_DIR)/bin/bench_* 2>/dev/null || echo "no benchmarks built"

# The source distribution (with the pinned third-party sources) and a wheel built from it.
wheel: deps
	$(VENV_PY) -m build --no-isolation --outdir dist .

clean:
	rm -rf $(BUILD_DIR) build-tsan dist
