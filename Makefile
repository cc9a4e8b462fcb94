# `make test` and `make demo` do all set-up on a fresh machine, idempotently:
# Debian packages when missing, the virtual environment, the Python packages,
# then one CMake build (shared by the extension module and the C++ tests).
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
PYTHON := $(VENV)/bin/python
BUILD_DIR := build/dev
APT_PACKAGES := g++ ccache pkg-config libzstd-dev libmimalloc-dev librust-blake3-dev libtbb-dev \
	libabsl-dev nlohmann-json3-dev libgtest-dev libicu-dev python3-venv

# ccache keyed on paths relative to the checkout, so that a fresh clone in
# another folder (CI) reuses the objects of an earlier build.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_COMPILERCHECK := content
# The precompiled headers are cached too; ccache needs these to accept them.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# GCC writes different bytes for the same precompiled header each time;
# ccache keys the header's users on the digest of its inputs beside it.
export CCACHE_PCH_EXTSUM := true
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps build test test-cpp test-python demo bench fuzz fuzz-short fuzz-test clean

# $(call apt_install,packages): installs those of the packages that are missing.
define apt_install
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
	@mkdir -p $(dir $@) && touch $@
endef

$(BUILD_DIR)/.apt-stamp:
	$(call apt_install,$(APT_PACKAGES))

# llama-cpp-python ships no wheel on PyPI and compiles llama.cpp from source:
# about 16 CPU-minutes at its own -O3, which a two-core machine feels. The
# tests only read a vocabulary through it, so it is compiled unoptimised and
# without its multimodal library (10.5 CPU-minutes).
LLAMA_CPP_CMAKE_ARGS := -DLLAVA_BUILD=OFF -DCMAKE_C_FLAGS_RELEASE="-O0 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG"

$(VENV)/.stamp: requirements-dev.txt bench/requirements.txt $(BUILD_DIR)/.apt-stamp
	@[ -x $(PYTHON) ] || python3 -m venv $(VENV)
	$(PYTHON) -m pip install -q --upgrade pip
	CMAKE_ARGS='$(LLAMA_CPP_CMAKE_ARGS)' $(PYTHON) -m pip install -q -r requirements-dev.txt
	# The real vocabulary of the quickstart and the benches: a data file only.
	$(PYTHON) -m pip install -q --no-deps -r bench/requirements.txt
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

# ctest runs one test process per core. Each process's compile pool takes
# its share of the cores, at least two threads so that the pool's parallel
# paths still run, unless the caller set a count: as wide as the machine,
# the pools oversubscribe the cores and their idle threads spin for nothing.
CTEST_JOBS ?= $(shell nproc)
CTEST_COMPILE_THREADS := $(shell share=$$(( $$(nproc) / $(CTEST_JOBS) )); echo $$(( share > 2 ? share : 2 )))
test-cpp: build
	@start=$$(date +%s); \
	QUENLOR_COMPILE_THREADS=$${QUENLOR_COMPILE_THREADS:-$(CTEST_COMPILE_THREADS)} PATH="$(CURDIR)/$(VENV)/bin:$$PATH" \
	  ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(CTEST_JOBS) && \
	echo "[time] ctest $$(( $$(date +%s) - start ))s"

# The Python suite runs on one worker process per core (pytest-xdist); every
# test is independent of the others' order and process.
PYTEST_JOBS ?= auto
test-python: build
	@start=$$(date +%s); \
	$(PYTHON) -m pytest -q -n $(PYTEST_JOBS) python/tests && \
	QUENLOR_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE=1 QUENLOR_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE=1 \
	  $(PYTHON) -m pytest -q -n $(PYTEST_JOBS) python/tests/languages/test_languages.py && \
	echo "[time] pytest $$(( $$(date +%s) - start ))s"

test: test-cpp test-python fuzz-test

demo: build
	$(PYTHON) examples/quickstart.py

# libFuzzer targets (fuzz/) in their own clang build with ASan and UBSan,
# driven by fuzz/run.sh (its head says where corpora, findings and logs go).
# `make fuzz` runs each target for FUZZ_SECONDS on FUZZ_JOBS workers;
# `make fuzz-short` runs every target's seeds and FUZZ_SHORT_SECONDS of
# fuzzing, targets side by side. Both exit non-zero on a failed build, a
# missing program or a finding. Clang is needed here only, never by build.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_SHORT_SECONDS ?= 10
FUZZ_JOBS ?= 4
FUZZ_TARGETS ?= $(patsubst fuzz/%_fuzzer.cc,%,$(wildcard fuzz/*_fuzzer.cc))
FUZZ_BUILD_JOBS ?= $(or $(CMAKE_BUILD_PARALLEL_LEVEL),$(shell nproc))
FUZZ_APT_PACKAGES := clang-16 libclang-rt-16-dev
# Longest input per target: small enough that one input runs well under a
# second under the sanitizers.
export FUZZ_MAX_LEN_compile_mask := 1024
export FUZZ_MAX_LEN_vocab := 2048
# Saved constraints of the seed grammars run to about 11 KB.
export FUZZ_MAX_LEN_constraint_load := 16384
# A cut wire whose reset index lists every byte of every node runs to 11 KB.
export FUZZ_MAX_LEN_prepared_completion := 16384
FUZZ_RUN = PATH="$(CURDIR)/$(VENV)/bin:$$PATH" FUZZ_DIR=$(FUZZ_DIR) FUZZ_JOBS=$(FUZZ_JOBS) \
	FUZZ_TARGETS="$(FUZZ_TARGETS)" FUZZ_BUILD_JOBS=$(FUZZ_BUILD_JOBS) bash fuzz/run.sh

$(FUZZ_DIR)/.apt-stamp:
	$(call apt_install,$(FUZZ_APT_PACKAGES))

fuzz: deps $(FUZZ_DIR)/.apt-stamp
	@FUZZ_SECONDS=$(FUZZ_SECONDS) $(FUZZ_RUN) long

fuzz-short: deps $(FUZZ_DIR)/.apt-stamp
	@FUZZ_SECONDS=$(FUZZ_SHORT_SECONDS) $(FUZZ_RUN) short

# The short pass of `make test`: every target's seeds and FUZZ_SHORT_SECONDS
# of fuzzing, FUZZ_SHORT_PARALLEL targets at once, on libFuzzer programs made
# from the harness sources alone and this build's libraries
# (fuzz/harness/), so that it costs a few small compiles instead of a second
# build. Skipped, saying so, where clang cannot be installed.
FUZZ_TEST_DIR := build/fuzz-test
FUZZ_SHORT_PARALLEL ?= $(shell n=$$(nproc); echo $$(( n > 6 ? 6 : n )))
fuzz-test: build
	@if ! $(MAKE) --no-print-directory $(FUZZ_DIR)/.apt-stamp; then \
	  echo "[fuzz] short pass skipped: clang-16 is not installable here; install clang-16 and libclang-rt-16-dev, then run 'make fuzz-test'"; \
	else start=$$(date +%s); \
	  PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(BUILD_DIR) --target quenlor_fuzz_harnesses >$(BUILD_DIR)/fuzz-harnesses.log 2>&1 || \
	    { tail -40 $(BUILD_DIR)/fuzz-harnesses.log; echo "[fuzz] harness build failed (log: $(BUILD_DIR)/fuzz-harnesses.log)"; exit 1; }; \
	  echo "[time] fuzz harness build $$(( $$(date +%s) - start ))s"; \
	  FUZZ_BUILD=0 FUZZ_BIN=$(BUILD_DIR)/fuzz/harness FUZZ_DIR=$(FUZZ_TEST_DIR) FUZZ_TARGETS="$(FUZZ_TARGETS)" \
	    FUZZ_SECONDS=$(FUZZ_SHORT_SECONDS) FUZZ_PARALLEL=$(FUZZ_SHORT_PARALLEL) bash fuzz/run.sh short; \
	fi

clean:
	rm -rf build
