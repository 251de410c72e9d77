# CPython 3.14 and 3.15 (SID_PYTHONS), which Debian 12 and pyenv's builds here do not have, from a
# Debian sid tree (tools/debian-chroot), and the newest compiler on the same tree.
#
#   build/sid/root            the tree: sid's interpreters with their headers, GCC, CMake, Highway
#   build/sid/cmake-pyX.Y     each interpreter's build, by the host's compiler and CMake
#   build/sid/stage-pyX.Y     its installed modules, the wheel's layout
#   /opt/venv-pyX.Y (inside)  each interpreter's test environment: the newest NumPy pip finds, whose
#                             headers the build takes, the repaired wheel and the test extras
#   /opt/venv-source (inside) the source build by sid's own compiler (pip install .)
#
# make pytest-pyX.Y builds X.Y's wheel on the host, against the tree's headers for that interpreter
# and the headers of the NumPy in its environment (as a cross build, with the extension suffix
# given), so that the binaries keep to the manylinux2014 policy that the host's toolchain allows;
# the wheel takes the metadata of make test's CPython 3.10 wheel (tools/pack-wheel), is repaired as
# the others are and installed into the environment inside the tree, and the whole suite runs
# there. Its subprocesses start sys.executable, the tree's interpreter. make wheels repairs and
# checks these wheels beside the host's.
#
# make pytest-sid-source: `pip install .` inside the tree with sid's GCC, CMake and Highway, then
# the numeric suites on that build: the newest compiler and Highway on the kernels.
#
# The tree is made once (about 20 s of debootstrap, 15 s of packages) and kept; the targets need
# root (chroot, mount namespaces) and debootstrap, and are skipped with a note without them.
SID := build/sid
SID_ROOT := $(SID)/root
SID_PYTHONS ?= 3.14 3.15
SID_SOURCE_PYTHON ?= 3.15
SID_PACKAGES := $(foreach v,$(SID_PYTHONS) $(SID_SOURCE_PYTHON),python$(v)-dev python$(v)-venv) \
    g++ cmake make libhwy-dev
SID_RUN := tools/debian-chroot run $(SID_ROOT)
SID_ARCH := $(shell uname -m)
SID_TRIPLET := $(SID_ARCH)-linux-gnu
SID_NUMERIC_SUITES := tests/test_gaussian.py tests/test_respgrid*.py tests/test_paths.py
SID_ABLE := $(if $(filter 0,$(shell id -u)),$(shell command -v debootstrap || ls /usr/sbin/debootstrap 2>/dev/null))
CMAKE ?= cmake

.PHONY: pytest-sid pytest-sid-source wheels-sid $(SID_PYTHONS:%=pytest-py%)
.PRECIOUS: $(SID)/.venv-py%

$(SID)/.created: tools/debian-chroot
	tools/debian-chroot create $(SID_ROOT) $(sort $(SID_PACKAGES))
	touch $@

$(SID)/.venv-py%: $(SID)/.created
	$(SID_RUN) python$* -m venv --clear /opt/venv-py$*
	$(SID_RUN) /opt/venv-py$*/bin/python -m pip install --quiet "numpy>=2"
	touch $@

# Debian's pyconfig.h includes <$(SID_TRIPLET)/pythonX.Y/pyconfig.h>: a folder holding that
# folder alone is searched after the compiler's own, so no other header of the tree is seen.
$(SID_PYTHONS:%=build/wheel-py%/.built): build/wheel-py%/.built: $(SID)/.venv-py% $(WHEELS)/.built \
                                                                  $(SOURCES) tools/pack-wheel
	rm -rf build/wheel-py$* $(SID)/cmake-py$* $(SID)/stage-py$* $(SID)/pyconfig-py$*
	mkdir -p $(SID)/pyconfig-py$*/$(SID_TRIPLET)
	ln -s $(abspath $(SID_ROOT))/usr/include/$(SID_TRIPLET)/python$* $(SID)/pyconfig-py$*/$(SID_TRIPLET)/
	soabi=$$($(SID_RUN) python$* -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))') && \
	numpy=$$($(SID_RUN) /opt/venv-py$*/bin/python -c 'import numpy; print(numpy.get_include())') && \
	$(CMAKE) -S . -B $(SID)/cmake-py$* -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=$(SID_ARCH) \
	    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-idirafter $(abspath $(SID)/pyconfig-py$*)" \
	    -DPython_INCLUDE_DIR=$(abspath $(SID_ROOT))/usr/include/python$* -DPython_SOABI=$$soabi \
	    -DNUMPY_INCLUDE_DIR=$(abspath $(SID_ROOT))$$numpy
	$(CMAKE) --build $(SID)/cmake-py$* -j4
	$(CMAKE) --install $(SID)/cmake-py$* --prefix $(SID)/stage-py$*
	$(PYTHON) tools/pack-wheel $(WHEELS)/*.whl $(SID)/stage-py$* \
	    cp$(subst .,,$*)-cp$(subst .,,$*)-linux_$(SID_ARCH) build/wheel-py$*
	touch $@

# The repaired wheel (the one make wheels ships), as tools/repair-wheel left it
$(SID_PYTHONS:%=pytest-py%): pytest-py%: $(REPAIRED)/.repaired-py%
	$(SID_RUN) /opt/venv-py$*/bin/python -m pip install --quiet --force-reinstall --no-deps "$$(cat $<)"
	$(SID_RUN) /opt/venv-py$*/bin/python -m pip install --quiet "$$(cat $<)[test,demo]"
	$(SID_RUN) /opt/venv-py$*/bin/python -m pytest -q tests

$(SID)/.source-built: $(SID)/.created $(SOURCES)
	$(SID_RUN) python$(SID_SOURCE_PYTHON) -m venv --clear /opt/venv-source
	$(SID_RUN) /opt/venv-source/bin/python -m pip install --quiet . "pytest>=7"
	touch $@

pytest-sid-source: $(SID)/.source-built
	$(SID_RUN) /opt/venv-source/bin/python -m pytest -q $(SID_NUMERIC_SUITES)

SID_NEEDS := CPython $(SID_PYTHONS) and the sid compiler's build need root and debootstrap \
    (apt-get install debootstrap$(comma) as root)
pytest-sid: $(if $(SID_ABLE),$(SID_PYTHONS:%=pytest-py%) pytest-sid-source)
	@$(if $(SID_ABLE),:,$(call skip,make test: $(SID_NEEDS)))

wheels-sid: $(if $(SID_ABLE),$(SID_PYTHONS:%=$(REPAIRED)/.repaired-py%))
	@$(if $(SID_ABLE),:,$(call skip,make wheels: $(SID_NEEDS)))
	$(if $(SID_ABLE),for v in $(SID_PYTHONS); do \
	    $(CHECK_BINARIES) $(WHEEL_TAG) "$$(cat $(REPAIRED)/.repaired-py$$v)" || exit 1; done)
