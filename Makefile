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

.PHONY: all build test pytest ctest install-check typecheck demo bench study-periods check-sanitize fuzz check-leaks docs docs-wheel clean wheel wheel-check test-pypi

all: build

# The venv sees the root's Debian packages; what Debian lacks comes from PyPI into the venv
# itself, once per venv (the stamp names what was installed): Polars, and the query-planning
# Dask DataFrames that Dask 2024.12.1 (the root's) gets from PyPI users with dask-expr.
VENV_PYPI := 'polars==2.2.0' 'dask-expr==1.1.21'
VENV_STAMP := $(VENV)/.pypi-polars-dask-expr-2
# The venv's interpreter is a link into the development root, dangling outside it, so make
# judges the venv by its pyvenv.cfg (re-creating a venv in use breaks the runs using it).
$(VENV)/pyvenv.cfg:
	$(DEVENV) python3.14 -m venv --system-site-packages $(VENV)
$(PY): $(VENV)/pyvenv.cfg ;

$(VENV_STAMP): | $(VENV)/pyvenv.cfg
	$(DEVENV) $(PY) -m pip install --quiet $(VENV_PYPI)
	touch $@

# An incremental CMake build of the module and the C++ tests into $(BUILD_DIR).
build: $(VENV_STAMP)
	$(DEVENV) bash tools/build "$(BUILD_DIR)" "$(PY)"

test: build
	$(DEVENV) $(PY) tools/check-oldest
	$(DEVENV) bash tools/run-tests "$(BUILD_DIR)" "$(PY)" $(PYTEST_ARGS)
	$(DEVENV) bash tools/install-check "$(PY)"
	$(DEVENV) bash -c 'cd / && "$(CURDIR)/$(VENV)/bin/quorel" decompose "$(CURDIR)/data/co2_monthly.csv" --method std >/dev/null' \
		&& echo "install-check: the quorel command runs"
	$(MAKE) --no-print-directory typecheck

# mypy --strict on the package and on the package examples of the README.
typecheck: $(VENV_STAMP)
	mkdir -p $(BUILD_DIR)
	$(DEVENV) $(PY) tests/package/readme_examples.py $(BUILD_DIR)/readme_examples.py
	$(DEVENV) $(PY) -m mypy python/quorel $(BUILD_DIR)/readme_examples.py

pytest: build
	$(DEVENV) env PYTHONPATH=$(PYPATH) $(PY) -m pytest $(PYTEST_ARGS)

# The native kernels' summary, then the command line on the CO2 record: plots and tables go to
# $(BUILD_DIR)/demo/.
demo: build
	$(DEVENV) env PYTHONPATH=$(PYPATH) $(PY) demo/demo.py
	$(DEVENV) env PYTHONPATH=$(PYPATH) bash demo/cli.sh "$(PY)" "$(BUILD_DIR)/demo"

# The documentation site into $(BUILD_DIR)/docs/html (Sphinx, warnings as errors; the gallery
# scripts in docs/examples/ run), then every code block of its pages runs (doctest builder).
# DOCS_WITHOUT_STL=1 builds without the STL kernel: its examples are left out and its pages say so.
DOCS_OPTS ?= -W --keep-going -n
DOCS_WITHOUT_STL ?=
DOCS_SPHINX = $(DEVENV) env PYTHONPATH=$(PYPATH) MPLBACKEND=Agg QUOREL_DOCS_WITHOUT_STL=$(DOCS_WITHOUT_STL) $(PY) -m sphinx $(DOCS_OPTS) -d $(BUILD_DIR)/docs/doctrees
docs: build
	@if [ "$(DOCS_WITHOUT_STL)" != 1 ] && ! compgen -G '$(BUILD_DIR)/quorel/_core.*' >/dev/null; then \
		echo "docs: the STL kernel (quorel._core) is not built in $(BUILD_DIR), so the STL examples cannot run;" \
			"build it, or run make docs DOCS_WITHOUT_STL=1 to build the other pages and mark the STL ones." >&2; \
		exit 2; fi
	$(DOCS_SPHINX) -b html docs $(BUILD_DIR)/docs/html
	$(DOCS_SPHINX) -b doctest docs $(BUILD_DIR)/docs/doctest
	@echo "docs: $(BUILD_DIR)/docs/html/index.html"

# The same documentation built against the wheel in $(DIST) installed into a fresh virtual
# environment, run from outside the checkout with no PYTHONPATH (tools/docs-wheel): every page,
# gallery script and code block works from an installed package. `make wheel` first.
DOCS_WHEEL_DIR ?= $(BUILD_DIR)/docs-wheel
docs-wheel: $(PY)
	$(DEVENV) bash tools/docs-wheel "$(DIST)" "$(DOCS_WHEEL_DIR)"

# The sdist and a manylinux_2_28 x86-64 wheel in $(DIST), compiled by Zig's C++ compiler (from
# the registry, pinned in tools/wheel-requirements.txt) for glibc 2.28 with libc++ linked in;
# repaired and shown by auditwheel (the tag newer than manylinux_2_28 fails), its contents checked
# (tools/wheel). The development build (make build) keeps the system's g++.
DIST ?= dist
wheel: $(PY)
	$(DEVENV) bash tools/wheel "$(PY)" "$(DIST)"

# The wheel in $(DIST) installed into a fresh virtual environment without the system's packages,
# its dependencies from the registry, no build tools on PATH: the command line on the CO2 record
# with every method, every dataset, and every method's outputs equal bit for bit to the
# development build's (tools/wheel-smoke); `make wheel` first.
wheel-check: build
	$(DEVENV) bash tools/wheel-smoke "$(DIST)" data/co2_monthly.csv "$(BUILD_DIR)"

# The Python test suite against the wheel in $(DIST) in a clean virtual environment with the
# newest releases of NumPy, pandas, matplotlib, Dask and the test tools from the registry
# (tools/test-pypi), from a copy of tests/ outside the checkout; `make wheel` first. `make test`
# runs the same suite on the oldest versions the package declares (the devenv's Debian packages).
PYPI_DIR ?= build-pypi
test-pypi:
	$(DEVENV) bash tools/test-pypi "$(DIST)" "$(PYPI_DIR)" $(PYTEST_ARGS)

# The bench compares forecasts with statsforecast's and reads R's datasets with rdata (bench/rdatasets.py); both go into the venv for the bench only
# (neither the package nor its tests need it).
BENCH_PYPI := 'statsforecast==2.1.1' 'rdata==1.1.0'
BENCH_STAMP := $(VENV)/.pypi-bench-statsforecast-rdata-2
$(BENCH_STAMP): | $(VENV)/pyvenv.cfg
	$(DEVENV) $(PY) -m pip install --quiet $(BENCH_PYPI)
	touch $@

bench: build $(BENCH_STAMP)
	$(DEVENV) env PYTHONPATH=$(PYPATH) $(PY) bench/bench.py $(BENCH_ARGS)

# The calibration of the default period's evidence: false alarms on noise, detections on seasons,
# the seasonal strength of noise and of real seasons (bench/study_periods.py; STUDY_ARGS="--seeds 20" for a quick look).
STUDY_ARGS ?=
study-periods: build
	$(DEVENV) env PYTHONPATH=$(PYPATH) $(PY) bench/study_periods.py $(STUDY_ARGS)

check-sanitize: $(PY)
	$(DEVENV) bash tools/check-sanitize "$(SANITIZE_BUILD_DIR)" "$(PY)" $(PYTEST_ARGS)

# Hypothesis fuzzing of every native function, FUZZ_EXAMPLES per function; with
# FUZZ_SANITIZE=1 against the AddressSanitizer/UBSan build instead of the normal one.
FUZZ_EXAMPLES ?= 10000
FUZZ_SANITIZE ?=
FUZZ_PYTEST = tests/fuzz -q -p no:cacheprovider -W ignore
fuzz: $(PY)
ifeq ($(FUZZ_SANITIZE),1)
	$(DEVENV) env QUOREL_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) \
		bash tools/check-sanitize "$(SANITIZE_BUILD_DIR)" "$(PY)" $(FUZZ_PYTEST)
else
	$(DEVENV) bash tools/build "$(BUILD_DIR)" "$(PY)"
	$(DEVENV) env QUOREL_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) PYTHONPATH=$(PYPATH) $(PY) -m pytest $(FUZZ_PYTEST)
endif

# LEAK_CALLS calls per function (half raising); fails if resident memory grows > 4 MiB.
LEAK_CALLS ?= 100000
check-leaks: build
	$(DEVENV) env PYTHONPATH=$(PYPATH) $(PY) tools/check-leaks $(LEAK_CALLS)

clean:
	rm -rf build build-* $(VENV) _skbuild dist
