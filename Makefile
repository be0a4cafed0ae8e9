# Two commands do all set-up on a fresh machine: `make demo` and `make test`.
# Everything lands in .venv (Python side) and build/ (CMake trees); a second run with nothing
# changed reinstalls nothing and recompiles nothing.

SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(shell find index engine bindings -name '*.h' -o -name '*.cc' -o -name '*.pyi' -o -name '*.map') \
           CMakeLists.txt pyproject.toml
BENCH_VENV := bench/.venv
BENCH_PY := $(BENCH_VENV)/bin/python
BENCH_SETS ?= mnist clustered-100k clustered-1m
BENCH_ARGS ?=
CPP_BUILD := build/cpp
SAN_BUILD := build/sanitize
JOBS ?= $(shell nproc)

# CPython 3.12: the first candidate that really runs as 3.12 (a pyenv shim may exist but fail):
# python3.12 on PATH, then pyenv's 3.12.x versions, newest first.
PYTHON312 ?= $(shell for p in $$(command -v python3.12) \
  $$(ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.12.*/bin/python3.12 2>/dev/null | sort -rV); do \
  "$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null && { echo "$$p"; break; }; done)

.PHONY: all demo test test-cpp test-python bench-brute bench-index bench sanitize clean
all: $(VENV)/.module

# The module's environment and the benchmarks' one come from the same interpreter.
$(VENV)/.created $(BENCH_VENV)/.created:
	@if [ -z "$(PYTHON312)" ]; then \
	  echo "error: quorvane needs CPython 3.12 and none was found. Install it (for example 'pyenv install 3.12'), or run 'make PYTHON312=/path/to/python3.12'." >&2; \
	  exit 1; fi
	$(PYTHON312) -m venv $(@D)
	@touch $@

$(VENV)/.deps: $(VENV)/.created requirements.txt
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements.txt
	@touch $@

# Debian packages: g++ with libgomp for OpenMP, GoogleTest for the C++ tests.
build/.apt:
	@mkdir -p build
	@if ! dpkg -s libgtest-dev g++ libgomp1 >/dev/null 2>&1; then \
	  if [ "$$(id -u)" != 0 ]; then echo "error: run as root, or install: apt-get install g++ libgomp1 libgtest-dev" >&2; exit 1; fi; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++ libgomp1 libgtest-dev >/dev/null; fi
	@touch $@

$(VENV)/.module: $(VENV)/.deps build/.apt $(SOURCES)
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .
	@touch $@

$(CPP_BUILD)/build.ninja: build/.apt $(VENV)/.deps CMakeLists.txt
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(CPP_BUILD) -G Ninja -DQV_BUILD_MODULE=OFF -DQV_BUILD_TESTS=ON >/dev/null

test-cpp: $(CPP_BUILD)/build.ninja
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH ninja -C $(CPP_BUILD) -j $(JOBS) >/dev/null
	$(CPP_BUILD)/quorvane_cpp_tests --gtest_brief=1

test-python: $(VENV)/.module
	$(PY) -m pytest -q tests/python

test: test-cpp test-python

demo: $(VENV)/.module
	$(PY) examples/demo.py

# threadpoolctl only reports which BLAS kernel numpy runs; the tests do not need it.
$(VENV)/.bench-brute-deps: $(VENV)/.deps
	$(PY) -m pip install --quiet threadpoolctl
	@touch $@

bench-brute: $(VENV)/.module $(VENV)/.bench-brute-deps
	$(PY) bench/brute_knn_bench.py

BENCH_BUILD := build/bench
# Builds the C++ index benchmark (Release) and runs it; the table lands in bench/results/.
bench-index: build/.apt $(VENV)/.deps
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQV_BUILD_MODULE=OFF -DQV_BUILD_BENCH=ON >/dev/null
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH ninja -C $(BENCH_BUILD) -j $(JOBS) >/dev/null
	@mkdir -p bench/results
	$(BENCH_BUILD)/quorvane_index_bench bench/results/index_bench.md

# Benchmarks against peer ANN libraries, in their own environment so that the peers never reach
# .venv or the tests. quorvane is installed into it from this tree, with its own CMake build dir.
# Choose data sets with BENCH_SETS, e.g. `make bench BENCH_SETS="mnist clustered-100k"`, and
# pass options with BENCH_ARGS, e.g. BENCH_ARGS="--libs quorvane hnswlib".
$(BENCH_VENV)/.deps: $(BENCH_VENV)/.created requirements.txt bench/requirements.txt
	$(BENCH_PY) -m pip install --quiet --upgrade pip
	$(BENCH_PY) -m pip install --quiet -r requirements.txt -r bench/requirements.txt
	@touch $@

$(BENCH_VENV)/.module: $(BENCH_VENV)/.deps build/.apt $(SOURCES)
	$(BENCH_PY) -m pip install --quiet --no-build-isolation --no-deps \
	  --config-settings=build-dir=build/bench-wheel .
	@touch $@

bench: $(BENCH_VENV)/.module
	$(BENCH_PY) bench/peers_bench.py $(BENCH_SETS) $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)
