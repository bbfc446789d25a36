# Wraps CMake. The two commands a user needs are `make run` and `make test`; each
# installs missing build dependencies first (or says how to).
BUILD_DIR ?= build
SAN_DIR ?= build-sanitize
BENCH_DIR ?= build-bench
TARVO_WERROR ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DTARVO_WERROR=$(TARVO_WERROR)

BUILD_DEPS = g++ cmake make libgtest-dev
PLOT_DEPS = gnuplot-nox

.PHONY: all deps build run plot test test-sanitize lint bench clean

all: build

deps:
	@tools/deps $(BUILD_DEPS)

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The program writes into its working directory.
run: build
	mkdir -p run
	cd run && ../$(BUILD_DIR)/tarvo

# Pictures of the run in run/ (running it first when it has no data).
plot:
	@tools/deps $(PLOT_DEPS)
	@[ -s run/hist.data ] || $(MAKE) run
	tools/plot run

test: build
	@tools/deps $(PLOT_DEPS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-sanitize: deps
	@tools/deps $(PLOT_DEPS)
	cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=ON -DTARVO_WERROR=$(TARVO_WERROR)
	cmake --build $(SAN_DIR) -j $(JOBS)
	ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

lint: build
	@tools/deps cppcheck clang-tidy
	tools/lint $(BUILD_DIR)

# Benchmarks of every stage and of the whole program as a process.
bench: deps
	@tools/deps libbenchmark-dev hyperfine
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF -DTARVO_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	$(BENCH_DIR)/bench/tarvo_bench $(BENCH_ARGS)
	bench/process $(BENCH_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(BENCH_DIR) run
