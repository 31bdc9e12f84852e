# The verbs of the project. Logic lives in tools/ and CMakeLists.txt; this file only calls.
PY      := .venv/bin/python
CMAKE   := .venv/bin/cmake
STAMP   := .venv/.setup-stamp
BUILD   ?= build/release
ASAN    := build/asan
HOST    ?= 127.0.0.1
PORT    ?= 8000
WORKERS ?= 1
SERVER  ?= granian

.PHONY: setup build run test bench lint asan wheel clean

setup: $(STAMP)

$(STAMP): pyproject.toml tools/setup.sh tools/requirements.py
	tools/setup.sh
	touch $@

build: $(STAMP)
	@[ -f $(BUILD)/build.ninja ] || $(CMAKE) -S . -B $(BUILD) -G Ninja \
		-DCMAKE_MAKE_PROGRAM=$(abspath .venv/bin/ninja) \
		-DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY))
	$(CMAKE) --build $(BUILD)

# Serves examples/hello.py; SERVER is granian (RSGI), granian-asgi or uvicorn; HOST, PORT
# and WORKERS override.
run: build
	SERVER=$(SERVER) HOST=$(HOST) PORT=$(PORT) WORKERS=$(WORKERS) tools/run.sh

test: build
	@if [ -f $(BUILD)/CTestTestfile.cmake ]; then .venv/bin/ctest --test-dir $(BUILD) --output-on-failure; fi
	TIDEWELL_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest

bench: build
	tools/setup.sh --bench
	$(PY) tools/run_benchmarks.py

lint: $(STAMP)
	$(PY) -m pip install -q --disable-pip-version-check ruff clang-format
	$(PY) -m ruff check python tests bench tools examples
	$(PY) -m ruff format --check python tests bench tools examples
	.venv/bin/clang-format --dry-run --Werror $$(git ls-files 'src/*.h' 'src/*.cpp' 'tests/*.cpp')

# AddressSanitizer build of every native module, then the Python tests against it.
asan: $(STAMP)
	@[ -f $(ASAN)/build.ninja ] || $(CMAKE) -S . -B $(ASAN) -G Ninja \
		-DCMAKE_MAKE_PROGRAM=$(abspath .venv/bin/ninja) \
		-DCMAKE_BUILD_TYPE=Debug -DTIDEWELL_ASAN=ON -DPython_EXECUTABLE=$(abspath $(PY))
	$(CMAKE) --build $(ASAN)
	tools/asan-test.sh $(ASAN)

wheel: $(STAMP)
	$(PY) -m pip wheel --no-deps --no-build-isolation -w dist .

clean:
	rm -rf build dist
	find python -name '*.so' -delete
