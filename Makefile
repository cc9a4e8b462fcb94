# `make test` and `make demo` do all set-up on a fresh machine, idempotently:
# Debian packages when missing, the virtual environment, the Python packages,
# then one CMake build (shared by the extension module and the C++ tests).
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
PYTHON := $(VENV)/bin/python
BUILD_DIR := build/dev
APT_PACKAGES := g++ ccache pkg-config libzstd-dev libmimalloc-dev librust-blake3-dev libtbb-dev \
	libabsl-dev nlohmann-json3-dev libgtest-dev python3-venv

# ccache keyed on paths relative to the checkout, so that a fresh clone in
# another folder (CI) reuses the objects of an earlier build.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_COMPILERCHECK := content
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps build test test-cpp test-python demo bench clean

$(BUILD_DIR)/.apt-stamp:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
	@mkdir -p $(BUILD_DIR) && touch $@

$(VENV)/.stamp: requirements-dev.txt $(BUILD_DIR)/.apt-stamp
	@[ -x $(PYTHON) ] || python3 -m venv $(VENV)
	$(PYTHON) -m pip install -q --upgrade pip
	$(PYTHON) -m pip install -q -r requirements-dev.txt
	@touch $@

deps: $(VENV)/.stamp

# Editable install into the venv; the persistent build dir keeps rebuilds
# incremental and also holds the GoogleTest binaries.
build: deps
	@start=$$(date +%s); \
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PYTHON) -m pip install -q --no-build-isolation -e . \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.QUENLOR_BUILD_TESTS=ON \
	  -Ccmake.args=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
	  -Cbuild.verbose=false && \
	echo "[time] build $$(( $$(date +%s) - start ))s"

test-cpp: build
	@start=$$(date +%s); \
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ctest --test-dir $(BUILD_DIR) --output-on-failure -j$$(nproc) && \
	echo "[time] ctest $$(( $$(date +%s) - start ))s"

test-python: build
	@start=$$(date +%s); \
	$(PYTHON) -m pytest -q python/tests && \
	echo "[time] pytest $$(( $$(date +%s) - start ))s"

test: test-cpp test-python

demo: build
	$(PYTHON) examples/quickstart.py

clean:
	rm -rf build
