# make test: a virtual environment from CPython 3.10, the project installed into it with pip, the
# whole test suite. make demo: the main job. PYTHON=/path/to/python overrides the interpreter.
SHELL := /bin/bash
VENV ?= .venv
ifndef PYTHON
PYTHON := $(shell { command -v python3.10 >/dev/null 2>&1 && python3.10 -c '' >/dev/null 2>&1 && echo python3.10; } || \
            { command -v pyenv >/dev/null 2>&1 && v=$$(pyenv versions --bare | grep -E '^3\.10(\.|$$)' | tail -n 1) && \
              [ -n "$$v" ] && echo "$$(pyenv prefix $$v)/bin/python3.10"; })
endif
VPY := $(VENV)/bin/python
CXX ?= g++
CPPTEST_FLAGS := -std=c++20 -O2 -Wall -Wextra -Werror -ffp-contract=off -Isrc

.PHONY: all venv install test cpptest pytest demo bench clean

all: test

$(VENV)/.created:
	@if [ -z "$(PYTHON)" ]; then echo "CPython 3.10 not found: install it or pass PYTHON=/path/to/python3.10" >&2; exit 1; fi
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	touch $@

venv: $(VENV)/.created

install: venv
	$(VPY) -m pip install --quiet ".[test,demo]"

build/cpp/%: tests/cpp/%.cpp src/frame/format.cpp src/frame/format.hpp src/frame/version.hpp
	@mkdir -p build/cpp
	$(CXX) $(CPPTEST_FLAGS) $< src/frame/format.cpp -o $@

cpptest: build/cpp/test_format
	build/cpp/test_format

pytest: install
	$(VPY) -m pytest -q tests

test: cpptest pytest

demo: install
	$(VPY) examples/demo.py

bench: install
	$(VPY) bench/bench.py

clean:
	rm -rf build $(VENV) _skbuild dist
