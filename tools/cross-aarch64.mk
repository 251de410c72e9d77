# make cross-aarch64: both modules cross-compiled for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) against Debian's arm64 CPython 3.11 and NumPy's aarch64 wheel, then the
# C++ tests and the whole pytest suite run under qemu-user (qemu-aarch64-static), subprocesses
# included, and the kernel-path suites once more for each entry of AARCH64_PATH_RUNS.
#
#   build/aarch64/root    Debian's arm64 interpreter and libraries (tools/aarch64-fetch-debian)
#   build/aarch64/site    NumPy and the test dependencies for cp311 aarch64, from PyPI's wheels
#   build/aarch64/stage   the installed modules: orvex/utils/numerics/accel/*.cpython-311-aarch64-
#                         linux-gnu.so with their stubs, the layout of the wheel's contents
#
# QEMU_CPU is the CPU model of the whole-suite run (qemu's -cpu, which qemu reads from the
# environment, so the interpreters the tests start inherit it); `max` has every feature qemu
# emulates, SVE with 512-bit vectors among them. Each entry of AARCH64_PATH_RUNS is
#   <qemu cpu>:<ORVEX_ACCEL_DISABLE_CPU_FEATURES, names joined by commas>:<pytest selection,
#   words joined by +; empty for the kernel-path suites>
# for example max,sve=off:: (no SVE), max,sve-default-vector-length=16:: (128-bit SVE vectors;
# the length is in bytes, up to 256 for 2048 bits) or max:SVE: (the switch turns SVE off). The
# baseline entry runs on the oldest ARMv8.0-A core qemu has, so the build may assume nothing more.
AARCH64 := build/aarch64
AARCH64_ROOT := $(CURDIR)/$(AARCH64)/root
AARCH64_SITE := $(CURDIR)/$(AARCH64)/site
AARCH64_STAGE := $(CURDIR)/$(AARCH64)/stage
AARCH64_PYTHON := $(CURDIR)/tools/aarch64-python
AARCH64_CXX ?= aarch64-linux-gnu-g++
CMAKE ?= cmake
QEMU_CPU ?= max
# The path runs take the numeric suites, which run on the path the switch and the CPU leave;
# test_paths.py, which starts a suite per path itself, runs in the whole-suite run.
AARCH64_PATH_SUITES := tests/test_gaussian.py+tests/test_respgrid*.py
AARCH64_PATH_RUNS ?= cortex-a53:: max,sve-default-vector-length=16:: max,sve-default-vector-length=256:: max:SVE,ASIMD:
# The wheels' platform tags pip may take for Debian 12's glibc 2.36 (pip does not widen these itself).
AARCH64_WHEEL_PLATFORMS := manylinux_2_28_aarch64 manylinux_2_27_aarch64 manylinux_2_17_aarch64 \
    manylinux2014_aarch64
# The test and demo extras; dask is left out, as its worker processes would start the interpreter
# directly (its tests skip). Every one of these has cp311 aarch64 wheels.
AARCH64_TEST_DEPS ?= numpy "pytest>=7" "mypy>=1.5" "scipy>=1.8" "matplotlib>=3.5"
# ORVEX_ACCEL_EMULATED skips the few tests that need real time (see tests/conftest.py).
AARCH64_ENV := PYTHONPATH=$(AARCH64_STAGE):$(AARCH64_SITE) ORVEX_ACCEL_TEST_PYTHON=$(AARCH64_PYTHON) \
    ORVEX_ACCEL_EMULATED=1 ORVEX_AARCH64_ROOT=$(AARCH64_ROOT)
AARCH64_PYTEST := $(AARCH64_PYTHON) -m pytest -q -p no:cacheprovider

.PHONY: cross-aarch64 cross-aarch64-build cross-aarch64-cpptest cross-aarch64-pytest \
        cross-aarch64-paths

$(AARCH64)/root/.fetched: tools/aarch64-fetch-debian tools/fetch-debian-packages tools/cross-aarch64.mk
	rm -rf $(AARCH64)/root
	tools/aarch64-fetch-debian $(AARCH64)/root
	touch $@

# The host's pip (the one of .venv) fetches the wheels for the target's interpreter and unpacks them.
$(AARCH64)/site/.installed: $(VENV)/.created tools/cross-aarch64.mk
	rm -rf $(AARCH64)/site
	$(VPY) -m pip install --quiet --disable-pip-version-check --target $(AARCH64)/site \
	    $(addprefix --platform ,$(AARCH64_WHEEL_PLATFORMS)) --python-version 3.11 \
	    --implementation cp --abi cp311 --only-binary=:all: $(AARCH64_TEST_DEPS)
	touch $@

# CMake asks the target's interpreter (under qemu) where NumPy's headers are; the extension suffix
# it cannot ask for when cross-compiling comes from the same interpreter's sysconfig.
$(AARCH64)/stage/.built: $(AARCH64)/root/.fetched $(AARCH64)/site/.installed $(SOURCES) \
                         tools/aarch64-toolchain.cmake tools/aarch64-python
	rm -rf $(AARCH64)/cmake $(AARCH64)/stage
	soabi=$$(ORVEX_AARCH64_ROOT=$(AARCH64_ROOT) $(AARCH64_PYTHON) -c \
	    'import sysconfig; print(sysconfig.get_config_var("SOABI"))') && \
	ORVEX_AARCH64_ROOT=$(AARCH64_ROOT) PYTHONPATH=$(AARCH64_SITE) $(CMAKE) -S . -B $(AARCH64)/cmake \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/aarch64-toolchain.cmake \
	    -DCMAKE_CXX_COMPILER=$(AARCH64_CXX) -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(AARCH64_PYTHON) \
	    -DPython_INCLUDE_DIR=$(AARCH64_ROOT)/usr/include/python3.11 -DPython_SOABI=$$soabi
	$(CMAKE) --build $(AARCH64)/cmake -j4
	$(CMAKE) --install $(AARCH64)/cmake --prefix $(AARCH64_STAGE)
	touch $@

cross-aarch64-build: $(AARCH64)/stage/.built

cross-aarch64-cpptest:
	$(MAKE) --no-print-directory cpptest-aarch64 QEMU_CPUS=$(QEMU_CPU)

cross-aarch64-pytest: $(AARCH64)/stage/.built
	$(AARCH64_ENV) QEMU_CPU=$(QEMU_CPU) $(AARCH64_PYTEST) tests

cross-aarch64-paths: $(AARCH64)/stage/.built
	@set -e; for run in $(AARCH64_PATH_RUNS); do \
	    IFS=: read -r cpu disable selection <<<"$$run"; \
	    selection=$${selection:-$(AARCH64_PATH_SUITES)}; \
	    echo "qemu -cpu $$cpu, ORVEX_ACCEL_DISABLE_CPU_FEATURES=\"$$disable\": $${selection//+/ }"; \
	    $(AARCH64_ENV) QEMU_CPU="$$cpu" ORVEX_ACCEL_DISABLE_CPU_FEATURES="$$disable" \
	        $(AARCH64_PYTEST) $${selection//+/ }; \
	done

cross-aarch64: cross-aarch64-cpptest cross-aarch64-pytest cross-aarch64-paths
