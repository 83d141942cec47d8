# make test: set up (packages, venv), configure, build, run every test.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(CURDIR)/.venv/bin/python

.PHONY: setup configure build test demo sanitize bench clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@if ls tests/python/test_*.py >/dev/null 2>&1; then PYTHONPATH=$(CURDIR)/$(BUILD)/python .venv/bin/python -m pytest -q tests/python; fi

# The default scene (a cloth draped over an affine box) for two simulated
# seconds; OBJ frames go to $(DEMO_OUT).
DEMO_OUT ?= demo_output
demo: build
	@PYTHONPATH=$(CURDIR)/$(BUILD)/python .venv/bin/python scripts/demo.py 2.0 $(DEMO_OUT)

# The sanitizers run about forty times slower than the normal build: the
# scenes that judge the physics over many frames (the linear solve's drop and
# drape, the repeated dome and box untangling runs, the drops far from the origin, the
# cloth carried by a driven box and the stiff cloth's runs) stay in make test and are left
# out here; every code path they run is also run by smaller tests.
SANITIZE_SKIP ?= LinearSolveScenes|DomeUntangling|PrpBoxScenes|FarFromTheOrigin|DrivenBox|StiffCloth|BoxPile|ClothAndBoxesSlide
sanitize: setup
	@cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQLT_SANITIZE=ON -DQLT_BUILD_PYTHON=OFF -DQLT_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-sanitize -j $(JOBS) --target qlt_tests
	@cd build-sanitize && ctest --output-on-failure -j $(JOBS) --timeout 1200 -E '$(SANITIZE_SKIP)'

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/python_overhead.py"; PYTHONPATH=$(CURDIR)/$(BUILD)/python .venv/bin/python bench/python_overhead.py

clean:
	rm -rf $(BUILD) build-sanitize
