// The CPU-feature switch's parse as a table (each name clears exactly its features; unknown names
// are reported in order and a refusal stops the parse), the kernel table chosen for each mix of
// features and copies built, and, on x86 with a GCC-style compiler,
// the detection against the compiler runtime's own (which also asks the OS for the saved state).
// Prints one line per failure and a summary line; exits non-zero on any failure.
#include "frame/cpu.hpp"
#include "frame/kernel_paths.hpp"  // generated

#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using frame::CpuFeatures;

CpuFeatures all_on() {
    CpuFeatures f;
    for (bool* b : {&f.avx2, &f.fma, &f.bmi1, &f.bmi2, &f.avx512f, &f.avx512cd, &f.avx512vl, &f.avx512dq,
                    &f.avx512bw, &f.asimd, &f.sve}) {
        *b = true;
    }
    return f;
}

// The features as letters, one per field in declaration order, '-' where cleared.
std::string letters(const CpuFeatures& f) {
    const bool flags[] = {f.avx2,     f.fma,      f.bmi1,     f.bmi2,     f.avx512f, f.avx512cd,
                          f.avx512vl, f.avx512dq, f.avx512bw, f.asimd,    f.sve};
    const char* names = "2fbBFCVDBns";
    std::string s;
    for (std::size_t i = 0; i < std::size(flags); ++i) s += flags[i] ? names[i] : '-';
    return s;
}

struct Case {
    const char* list;
    const char* left;      // letters() of all_on() after the parse
    const char* unknown;   // the unknown tokens, each followed by '|'
};

// Fields: avx2 fma bmi1 bmi2 avx512f avx512cd avx512vl avx512dq avx512bw asimd sve
const Case kCases[] = {
    {"", "2fbBFCVDBns", ""},
    {"AVX512F", "2fbB-CVDBns", ""},
    {"avx512cd", "2fbBF-VDBns", ""},
    {"avx512vl", "2fbBFC-DBns", ""},
    {"Avx512Dq", "2fbBFCV-Bns", ""},
    {"AVX512BW", "2fbBFCVD-ns", ""},
    {"avx512_skx", "2fbB-----ns", ""},
    {"AVX2", "-fbBFCVDBns", ""},
    {"fma", "2-bBFCVDBns", ""},
    {"ASIMD", "2fbBFCVDB-s", ""},
    {"sve", "2fbBFCVDBn-", ""},
    {" avx2,,FMA\tsve\n", "--bBFCVDBn-", ""},
    // Names the switch does not know, including the features it detects but does not turn off.
    {"AES F16C bmi2 LZCNT", "2fbBFCVDBns", "AES|F16C|bmi2|LZCNT|"},
    {"AVX512 AVX512_SKX2 neon sve2 AVX-2", "2fbBFCVDBns", "AVX512|AVX512_SKX2|neon|sve2|AVX-2|"},
    {"x,avx2,y", "-fbBFCVDBns", "x|y|"},
};

// The features of a letters() string: each field on unless its letter is '-'.
CpuFeatures from_letters(const char* s) {
    CpuFeatures f;
    bool* fields[] = {&f.avx2,     &f.fma,      &f.bmi1,     &f.bmi2,     &f.avx512f, &f.avx512cd,
                      &f.avx512vl, &f.avx512dq, &f.avx512bw, &f.asimd,    &f.sve};
    for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = s[i] != '-';
    return f;
}

struct ChoiceCase {
    const char* features;  // letters() of the features in use
    const char* built;     // the vector copies built: 2 (AVX2), 3 (AVX-512), n (NEON), s (SVE)
    const char* chosen;
};

const ChoiceCase kChoices[] = {
    {"2fbBFCVDBns", "", "scalar"},
    {"-----------", "23ns", "scalar"},
    {"2fbB-------", "23ns", "avx2"},
    {"2fbBFCVDB--", "23ns", "avx3"},
    {"2fbBFCVDB--", "2", "avx2"},
    {"2fbBFCVDB--", "3", "avx3"},
    // AVX-512 without the AVX2 path's features or without CD or DQ, and AVX2 without each of FMA,
    // BMI1 and BMI2
    {"2fb-FCVDB--", "23ns", "scalar"},
    {"2fbBF-VDB--", "23ns", "avx2"},
    {"2fbBFCV-B--", "23ns", "avx2"},
    {"2-bB-------", "23ns", "scalar"},
    {"2f-B-------", "23", "scalar"},
    {"---------n-", "23ns", "neon"},
    {"---------ns", "23ns", "sve"},
    {"---------ns", "n", "neon"},
    {"---------n-", "s", "scalar"},
    {"----------s", "23ns", "sve"},
};

std::string g_unknown;
bool record_unknown(std::string_view token) noexcept {
    g_unknown.append(token);
    g_unknown += '|';
    return true;
}
bool refuse_unknown(std::string_view token) noexcept {
    g_unknown.append(token);
    g_unknown += '|';
    return false;
}

struct Tally {
    int passed = 0, failed = 0;
    void check(bool ok, const std::string& what) {
        if (ok) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAIL %s\n", what.c_str());
        }
    }
};

void check_switch(Tally& tally) {
    for (const Case& c : kCases) {
        CpuFeatures f = all_on();
        g_unknown.clear();
        const bool ok = frame::disable_features(f, c.list, record_unknown);
        tally.check(ok && letters(f) == c.left && g_unknown == c.unknown,
                    std::string("\"") + c.list + "\": expected " + c.left + " [" + c.unknown + "], got " +
                        letters(f) + " [" + g_unknown + "]");
    }
    // A refusal (an error pending in the module) stops the parse: AVX2 after it stays on.
    CpuFeatures f = all_on();
    g_unknown.clear();
    const bool ok = frame::disable_features(f, "FMA bogus AVX2 other", refuse_unknown);
    tally.check(!ok && letters(f) == "2-bBFCVDBns" && g_unknown == "bogus|",
                "a refused name stops the parse: got " + letters(f) + " [" + g_unknown + "]");
    f = all_on();
    tally.check(frame::disable_features(f, nullptr, refuse_unknown) && letters(f) == "2fbBFCVDBns",
                "an unset variable disables nothing");
}

// The copies a build could have, in the generated list's order: each case keeps those it names.
void check_choice(Tally& tally) {
    static const int kScalar = 0, kAvx2 = 2, kAvx3 = 3, kNeon = 4, kSve = 5;
    const struct {
        char letter;
        frame::KernelCopy<int> copy;
    } all[] = {{'3', {&frame::paths::avx3, &kAvx3}},
               {'2', {&frame::paths::avx2, &kAvx2}},
               {'s', {&frame::paths::sve, &kSve}},
               {'n', {&frame::paths::neon, &kNeon}}};
    for (const ChoiceCase& c : kChoices) {
        const std::string_view built = c.built;
        std::vector<frame::KernelCopy<int>> copies;
        for (const auto& one : all) {
            if (built.find(one.letter) != built.npos) copies.push_back(one.copy);
        }
        copies.push_back({&frame::paths::scalar, &kScalar});
        const int* chosen = frame::choose_kernels<int>(from_letters(c.features), copies);
        std::string got = "none";
        for (const auto& copy : copies) {
            if (copy.table == chosen) got = copy.path->name;
        }
        tally.check(got == c.chosen, std::string(c.features) + " with copies \"" + c.built + "\": expected " +
                                         c.chosen + ", got " + got);
    }
}

void check_detection(Tally& tally) {
    const CpuFeatures f = frame::detect_cpu_features();
    std::printf("detected: %s\n", letters(f).c_str());
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    const struct {
        const char* name;
        bool ours;
        bool runtime;
    } rows[] = {
        {"avx2", f.avx2, __builtin_cpu_supports("avx2") != 0},
        {"fma", f.fma, __builtin_cpu_supports("fma") != 0},
        {"bmi", f.bmi1, __builtin_cpu_supports("bmi") != 0},
        {"bmi2", f.bmi2, __builtin_cpu_supports("bmi2") != 0},
        {"avx512f", f.avx512f, __builtin_cpu_supports("avx512f") != 0},
        {"avx512cd", f.avx512cd, __builtin_cpu_supports("avx512cd") != 0},
        {"avx512vl", f.avx512vl, __builtin_cpu_supports("avx512vl") != 0},
        {"avx512dq", f.avx512dq, __builtin_cpu_supports("avx512dq") != 0},
        {"avx512bw", f.avx512bw, __builtin_cpu_supports("avx512bw") != 0},
    };
    for (const auto& row : rows) {
        tally.check(row.ours == row.runtime, std::string(row.name) + ": detected " + (row.ours ? "yes" : "no") +
                                                 ", the compiler's runtime says " + (row.runtime ? "yes" : "no"));
    }
    tally.check(!f.asimd && !f.sve, "no aarch64 feature on x86");
#elif defined(__aarch64__) || defined(_M_ARM64)
    tally.check(f.asimd, "Advanced SIMD on every aarch64 CPU");
    tally.check(!f.avx2 && !f.fma && !f.avx512f, "no x86 feature on aarch64");
#endif
    // A vector unit's extensions only with it.
    tally.check(f.avx2 || !(f.avx512f && f.avx512vl), "AVX-512VL without AVX2");
}

}  // namespace

int main() {
    Tally tally;
    check_switch(tally);
    check_choice(tally);
    check_detection(tally);
    std::printf("cpu features: %d passed, %d failed\n", tally.passed, tally.failed);
    return tally.failed > 0 ? 1 : 0;
}
