# Every target runs inside tools/devenv, which provides CPython 3.14, NumPy, pybind11
# and the compiler (creating its environment on first use).
SHELL := /bin/bash
DEVENV := tools/devenv
BUILD_DIR ?= build
SANITIZE_BUILD_DIR ?= build-sanitize
VENV ?= .venv
PY := $(VENV)/bin/python
PYTEST_ARGS ?=
# The extension modules build into $(BUILD_DIR); the pure-Python package lives in python/.
PYPATH = $(BUILD_DIR):python

.PHONY: all build test pytest ctest install-check demo bench check-sanitize clean

all: build

$(PY):
	$(DEVENV) python3 -m venv --system-site-packages $(VENV)

# An incremental CMake build of the module and the C++ tests into $(BUILD_DIR).
build: $(PY)
	$(DEVENV) bash tools/build "$(BUILD_DIR)" "$(PY)"

test: build
	$(DEVENV) bash tools/run-tests "$(BUILD_DIR)" "$(PY)" $(PYTEST_ARGS)
	$(DEVENV) bash tools/install-check "$(PY)"

pytest: build
	$(DEVENV) env PYTHONPATH=$(PYPATH) $(PY) -m pytest $(PYTEST_ARGS)

demo: build
	$(DEVENV) env PYTHONPATH=$(PYPATH) $(PY) demo/demo.py

bench: build
	$(DEVENV) env PYTHONPATH=$(PYPATH) $(PY) bench/bench.py $(BENCH_ARGS)

check-sanitize: $(PY)
	$(DEVENV) bash tools/check-sanitize "$(SANITIZE_BUILD_DIR)" "$(PY)" $(PYTEST_ARGS)

clean:
	rm -rf build build-* $(VENV) _skbuild dist
