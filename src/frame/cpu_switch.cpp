// The variables each module reads at import: ORVEX_ACCEL_DISABLE_CPU_FEATURES with its warning,
// and ORVEX_ACCEL_VERBOSE, which has the module say which kernel path it chose.
#include <Python.h>  // first, as the interpreter asks of its headers

#include "frame/compiler.hpp"
#include "frame/cpu.hpp"
#include "frame/module.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // std::min below, not the macro
#endif
#include <windows.h>
#endif

namespace frame {
namespace {

constexpr const char* kDisableVariable = "ORVEX_ACCEL_DISABLE_CPU_FEATURES";
constexpr const char* kVerboseVariable = "ORVEX_ACCEL_VERBOSE";

ORVEX_COLD bool warn_unknown_feature(std::string_view token) noexcept {
    char text[64];
    const std::size_t n = std::min(token.size(), sizeof text - 1);
    std::memcpy(text, token.data(), n);
    text[n] = '\0';
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%s: unknown CPU feature '%s' ignored",
                            kDisableVariable, text) == 0;
}

// A variable's value as UTF-8, or none when it is not set.
class EnvironmentValue {
public:
    // False with MemoryError pending when the copy could not be made.
    bool read(const char* name) noexcept {
#if defined(_WIN32)
        // The process environment itself: what os.environ sets reaches it, where the C runtime's
        // getenv of another runtime than the interpreter's would not see it.
        wchar_t wide_name[64] = {};
        for (std::size_t i = 0; name[i] != '\0' && i + 1 < std::size(wide_name); ++i) {
            wide_name[i] = wchar_t(name[i]);  // the names are ASCII
        }
        DWORD wide_size = GetEnvironmentVariableW(wide_name, nullptr, 0);
        if (wide_size == 0) return true;  // not set (or empty, which asks for nothing)
        std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[wide_size]);
        if (!wide) return no_memory();
        const DWORD length = GetEnvironmentVariableW(wide_name, wide.get(), wide_size);
        if (length == 0 || length >= wide_size) return true;  // removed or grown meanwhile
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide.get(), int(length), nullptr, 0, nullptr, nullptr);
        text_.reset(new (std::nothrow) char[std::size_t(size) + 1]);
        if (!text_) return no_memory();
        WideCharToMultiByte(CP_UTF8, 0, wide.get(), int(length), text_.get(), size, nullptr, nullptr);
        text_[std::size_t(size)] = '\0';
        value_ = text_.get();
#else
        value_ = std::getenv(name);
#endif
        return true;
    }

    const char* get() const noexcept { return value_; }

private:
#if defined(_WIN32)
    ORVEX_COLD static bool no_memory() noexcept {
        PyErr_NoMemory();
        return false;
    }

    std::unique_ptr<char[]> text_;
#endif
    const char* value_ = nullptr;
};

}  // namespace

bool features_in_use(CpuFeatures& features) noexcept {
    features = detect_cpu_features();
    EnvironmentValue value;
    if (!value.read(kDisableVariable)) return false;
    return disable_features(features, value.get(), warn_unknown_feature);
}

bool report_kernel_path(const KernelPath& path) noexcept {
    EnvironmentValue value;
    if (!value.read(kVerboseVariable)) return false;
    const char* text = value.get();
    if (text == nullptr || text[0] == '\0' || std::strcmp(text, "0") == 0) return true;
    // sys.stderr, as Python code's own writes go (a captured or replaced stream included); the
    // names are short, well inside what one write takes.
    PySys_WriteStderr("%.100s: kernel path %.*s (%.*s)\n", state().config->full_name,
                      int(path.display.size()), path.display.data(), int(path.name.size()), path.name.data());
    return true;
}

}  // namespace frame
