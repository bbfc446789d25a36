# Wraps CMake. The two commands a user needs are `make run` and `make test`; each
# installs missing build dependencies first (or says how to).
BUILD_DIR ?= build
SAN_DIR ?= build-sanitize
BENCH_DIR ?= build-bench
# Each benchmark five times, all of them in random order, so that the ratios of one
# run see the same machine.
BENCH_ARGS ?= --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
	--benchmark_min_time=0.2
TARVO_WERROR ?= OFF
# OFF: the baseline x86-64 code only, no AVX2 copies of the hot loops.
TARVO_AVX2 ?= ON
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The Python the build tree's virtual environment is made from (the python3 first on
# PATH, or PYTHON=...); the module is built for, and tested, benchmarked and the
# examples run with, the environment's interpreter, with the pinned packages of
# python/requirements-test.txt (tools/venv).
PYTHON ?= python3
VENV = $(BUILD_DIR)/venv
VENV_PYTHON = $(abspath $(VENV))/bin/python
PREFIX ?= /usr/local
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DTARVO_WERROR=$(TARVO_WERROR) -DTARVO_AVX2=$(TARVO_AVX2) \
	-DTARVO_PYTHON_EXECUTABLE=$(VENV_PYTHON)

# What each command needs. The program needs only the compiler, CMake and make;
# the suite GoogleTest; the rest is optional: without it its tests are skipped.
PROGRAM_DEPS = g++ cmake make
TEST_DEPS = libgtest-dev
PLOT_DEPS = gnuplot-nox
# pybind11's headers; the Python packages come from the package index (venv).
PYTHON_DEPS = pybind11-dev
# Headless Chromium opens the built documentation site in the suite.
DOCS_DEPS = chromium
OPTIONAL_TEST_DEPS = $(PLOT_DEPS) $(PYTHON_DEPS) $(DOCS_DEPS)

.PHONY: all deps test-deps venv configure build run plot python examples test test-sanitize lint \
	bench install docs clean

all: build

deps:
	@tools/deps $(PROGRAM_DEPS)

test-deps: deps venv
	@tools/deps $(TEST_DEPS)
	@tools/deps --optional $(OPTIONAL_TEST_DEPS)

venv:
	@tools/venv $(PYTHON) $(VENV)

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

# Configured after the environment is made, never beside it: under make -j the
# Python tests would otherwise be configured as skipped.
build: test-deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The program alone, run in run/, where it writes its files.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarvo
	mkdir -p run
	cd run && ../$(BUILD_DIR)/tarvo

# The Python package in $(BUILD_DIR)/python: PYTHONPATH=$(BUILD_DIR)/python $(VENV)/bin/python
python: deps venv
	@tools/deps $(PYTHON_DEPS)
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarvo_python

# Pictures of the run in run/ (running it first when it has no data).
plot:
	@tools/deps $(PLOT_DEPS)
	@[ -s run/hist.data ] || $(MAKE) run
	tools/plot run

# Every example of the gallery, its pictures into run/examples/.
EXAMPLES = two_stream plasma_oscillation dispersion two_stream_scan walls landau_damping \
	bump_on_tail particle_noise langmuir_branch two_stream_holes landau_ensemble driven_response \
	reflecting_walls ion_acoustic buneman weighted_landau child_langmuir driven_trapping \
	sheath
examples: python
	mkdir -p run/examples
	for e in $(EXAMPLES); do \
	  PYTHONPATH=$(BUILD_DIR)/python $(VENV_PYTHON) examples/$$e.py run/examples || exit 1; \
	done

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-sanitize: test-deps
	cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=ON -DTARVO_WERROR=$(TARVO_WERROR) \
	  -DTARVO_PYTHON_EXECUTABLE=$(VENV_PYTHON)
	cmake --build $(SAN_DIR) -j $(JOBS)
	ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

lint: build
	@tools/deps cppcheck clang-tidy
	tools/lint $(BUILD_DIR)

# The documentation site into $(BUILD_DIR)/docs/html (Sphinx, warnings as errors).
docs: python
	tools/docs $(BUILD_DIR)

# Benchmarks of every stage, of the whole program as a process, and of a Python
# loop of steps against one run.
bench: deps venv
	@tools/deps libbenchmark-dev hyperfine $(PYTHON_DEPS)
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF -DTARVO_BENCH=ON \
	  -DTARVO_AVX2=$(TARVO_AVX2) -DTARVO_PYTHON=ON \
	  -DTARVO_PYTHON_EXECUTABLE=$(VENV_PYTHON)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	$(BENCH_DIR)/bench/tarvo_bench $(BENCH_ARGS)
	$(BENCH_DIR)/bench/scale_bench
	$(BENCH_DIR)/bench/scale_bench --memory
	$(BENCH_DIR)/bench/scale_bench --species
	$(BENCH_DIR)/bench/scale_bench --meshes
	$(BENCH_DIR)/bench/scale_bench --copies
	$(BENCH_DIR)/bench/scale_bench --sorted
	$(BENCH_DIR)/bench/scale_bench --settled
	bench/process $(BENCH_DIR)
	PYTHONPATH=$(BENCH_DIR)/python $(VENV_PYTHON) bench/python_bench.py
	PYTHONPATH=$(BENCH_DIR)/python $(VENV_PYTHON) bench/python_bench.py --layer
	PYTHONPATH=$(BENCH_DIR)/python $(VENV_PYTHON) bench/scan_bench.py

# The program, the library with its headers and the CMake package under PREFIX.
install: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarvo tarvo_core
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(BENCH_DIR) run
