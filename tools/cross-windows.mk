# make cross-windows: both modules built as 64-bit Windows .pyd files with Debian's mingw-w64 cross
# compiler, through CMake and tools/mingw-w64-x86_64.cmake, against CPython 3.11's Windows headers
# (Include/ and PC/pyconfig.h from the orig tarball of Debian's python3.11 source package, which
# needs deb-src in the machine's sources: tools/enable-deb-src) and the headers of NumPy's
# win_amd64 wheel, linked to an import library of python311.dll that dlltool makes from the
# headers' declarations (tools/windows-import-def). Warnings are errors. Then: each .pyd must export
# PyInit_<name> and nothing else and import no GCC runtime DLL (objdump -p), and the C++ tests run
# as Windows programs under wine. No Windows interpreter is reachable here, so the modules
# themselves are not run.
XW := build/cross-windows
XW_TRIPLE := x86_64-w64-mingw32
XW_CXX := $(XW_TRIPLE)-g++
XW_PYTHON_SOURCE := python3.11
XW_DLL := python311.dll
XW_SOABI := cp311-win_amd64
XW_NUMPY ?= numpy==2.2.6
XW_HOST_PYTHON ?= $(PYTHON)
XW_WINE = WINEPREFIX=$(abspath $(XW))/wine WINEDEBUG=-all wine
XW_MODULES := gaussian respgrid

.PHONY: cross-windows cross-windows-pyd cross-windows-cpptest

# CPython's Windows headers: the orig tarball alone (--tar-only), unpacked to Include/ with
# PC/pyconfig.h beside it.
$(XW)/python/.headers:
	rm -rf $(XW)/python $(XW)/source && mkdir -p $(XW)/source $(XW)/python
	cd $(XW)/source && apt-get source --download-only --tar-only $(XW_PYTHON_SOURCE) || { \
	    echo "cross-windows: apt-get source found no $(XW_PYTHON_SOURCE): run tools/enable-deb-src as root" >&2; exit 1; }
	tar -xf $(XW)/source/$(XW_PYTHON_SOURCE)_*.orig.tar.* -C $(XW)/python --strip-components=1 \
	    --wildcards '*/Include' '*/PC/pyconfig.h'
	cp -r $(XW)/python/Include $(XW)/python/include
	cp $(XW)/python/PC/pyconfig.h $(XW)/python/include/
	touch $@

$(XW)/numpy/.headers:
	rm -rf $(XW)/numpy && mkdir -p $(XW)/numpy/wheel
	$(XW_HOST_PYTHON) -m pip download --quiet --no-deps --only-binary=:all: --platform win_amd64 \
	    --python-version 3.11 --dest $(XW)/numpy/wheel "$(XW_NUMPY)"
	$(XW_HOST_PYTHON) -m zipfile -e $(XW)/numpy/wheel/*.whl $(XW)/numpy
	touch $@

$(XW)/libpython311.dll.a: $(XW)/python/.headers tools/windows-import-def
	tools/windows-import-def $(XW)/python/Include $(XW_DLL) > $(XW)/python311.def
	$(XW_TRIPLE)-dlltool --dllname $(XW_DLL) --def $(XW)/python311.def --output-lib $@

$(XW)/pyd/.built: $(XW)/libpython311.dll.a $(XW)/numpy/.headers $(XW)/hwy/.headers $(SOURCES) tools/mingw-w64-x86_64.cmake
	cmake -S . -B $(XW)/cmake -DCMAKE_TOOLCHAIN_FILE=$(abspath tools/mingw-w64-x86_64.cmake) \
	    -DCMAKE_BUILD_TYPE=Release -DORVEX_ACCEL_WERROR=ON \
	    -DPython_INCLUDE_DIR=$(abspath $(XW))/python/include \
	    -DPython_LIBRARY=$(abspath $(XW))/libpython311.dll.a -DPython_SOABI=$(XW_SOABI) \
	    -DNUMPY_INCLUDE_DIR=$(abspath $(XW))/numpy/numpy/_core/include -DHWY_INCLUDE_DIR=$(abspath $(XW))/hwy
	cmake --build $(XW)/cmake -j4
	rm -rf $(XW)/pyd && cmake --install $(XW)/cmake --prefix $(XW)/pyd
	touch $@

# Each module exports its PyInit_<name> alone, and needs no DLL of the GCC runtimes.
cross-windows-pyd: $(XW)/pyd/.built
	@for name in $(XW_MODULES); do \
	    pyd=$$(ls $(XW)/pyd/orvex/utils/numerics/accel/$$name.$(XW_SOABI).pyd) || exit 1; \
	    exports=$$($(XW_TRIPLE)-objdump -p $$pyd | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$$/p' | \
	        grep -E '^[[:space:]]+\[ *[0-9]+\] ' | awk '{print $$NF}' | tr '\n' ' '); \
	    dlls=$$($(XW_TRIPLE)-objdump -p $$pyd | awk '/DLL Name:/ {print $$3}' | tr '\n' ' '); \
	    echo "$$pyd: exports $$exports; imports $$dlls"; \
	    [ "$$exports" = "PyInit_$$name " ] || { echo "cross-windows: $$pyd must export PyInit_$$name alone" >&2; exit 1; }; \
	    ! echo "$$dlls" | grep -qiE 'libstdc|libgcc|libwinpthread' || { echo "cross-windows: $$pyd needs a GCC runtime DLL" >&2; exit 1; }; \
	    echo "$$dlls" | grep -qi '$(XW_DLL)' || { echo "cross-windows: $$pyd does not import $(XW_DLL)" >&2; exit 1; }; \
	done

# Highway's headers (header-only, architecture-neutral) are the host's; the mingw compiler does not
# search /usr/include, and the whole of it would bring glibc's headers along, so only hwy/ is copied.
XW_HWY_SOURCE ?= /usr/include/hwy
$(XW)/hwy/.headers:
	rm -rf $(XW)/hwy && mkdir -p $(XW)/hwy
	cp -r $(XW_HWY_SOURCE) $(XW)/hwy/hwy
	touch $@

# The C++ tests as Windows programs (a tests-only CMake build with the same toolchain), run under
# wine one at a time (they share its prefix): the format reader, the switch's parse and the
# detection, again through <intrin.h> as MSVC builds spell it (test_cpu_intrin), the pool, and every
# kernel copy against the scalar one (a CPU without a copy's instruction set skips it).
XW_EMULATOR = env;WINEPREFIX=$(abspath $(XW))/wine;WINEDEBUG=-all;wine
cross-windows-cpptest: $(XW)/hwy/.headers
	$(call cpptest_build,$(XW)/cpp,-DCMAKE_TOOLCHAIN_FILE=$(abspath tools/mingw-w64-x86_64.cmake) \
	    -DHWY_INCLUDE_DIR=$(abspath $(XW))/hwy "-DCMAKE_CROSSCOMPILING_EMULATOR=$(XW_EMULATOR)",-j1)

cross-windows: cross-windows-pyd cross-windows-cpptest
