// The CPU-feature switch's parse as a table (each name clears exactly its features; unknown names
// are reported in order and a refusal stops the parse), the kernel table chosen for each mix of
// features and copies built, and, on x86 with a GCC-style compiler,
// the detection against the compiler runtime's own (which also asks the OS for the saved state).
// Prints one line per failure and a summary line; exits non-zero on any failure.
#include "frame/cpu.hpp"

#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace {

using frame::CpuFeatures;

CpuFeatures all_on() {
    CpuFeatures f;
    for (bool* b : {&f.avx2, &f.fma, &f.f16c, &f.bmi1, &f.bmi2, &f.lzcnt, &f.avx512f, &f.avx512cd,
                    &f.avx512vl, &f.avx512dq, &f.avx512bw, &f.asimd, &f.aes, &f.sve}) {
        *b = true;
    }
    return f;
}

// The features as letters, one per field in declaration order, '-' where cleared.
std::string letters(const CpuFeatures& f) {
    const bool flags[] = {f.avx2,     f.fma,      f.f16c,     f.bmi1,     f.bmi2,  f.lzcnt, f.avx512f,
                          f.avx512cd, f.avx512vl, f.avx512dq, f.avx512bw, f.asimd, f.aes,   f.sve};
    const char* names = "2fhbBlFCVDBnas";
    std::string s;
    for (std::size_t i = 0; i < std::size(flags); ++i) s += flags[i] ? names[i] : '-';
    return s;
}

struct Case {
    const char* list;
    const char* left;      // letters() of all_on() after the parse
    const char* unknown;   // the unknown tokens, each followed by '|'
};

// Fields: avx2 fma f16c bmi1 bmi2 lzcnt avx512f avx512cd avx512vl avx512dq avx512bw asimd aes sve
const Case kCases[] = {
    {"", "2fhbBlFCVDBnas", ""},
    {"AVX512F", "2fhbBl-CVDBnas", ""},
    {"avx512cd", "2fhbBlF-VDBnas", ""},
    {"avx512vl", "2fhbBlFC-DBnas", ""},
    {"Avx512Dq", "2fhbBlFCV-Bnas", ""},
    {"AVX512BW", "2fhbBlFCVD-nas", ""},
    {"avx512_skx", "2fhbBl-----nas", ""},
    {"AVX2", "-fhbBlFCVDBnas", ""},
    {"fma", "2-hbBlFCVDBnas", ""},
    {"ASIMD", "2fhbBlFCVDB-as", ""},
    {"sve", "2fhbBlFCVDBna-", ""},
    {" avx2,,FMA\tsve\n", "--hbBlFCVDBna-", ""},
    // Names the switch does not know, including the features it detects but does not turn off.
    {"AES F16C bmi2 LZCNT", "2fhbBlFCVDBnas", "AES|F16C|bmi2|LZCNT|"},
    {"AVX512 AVX512_SKX2 neon sve2 AVX-2", "2fhbBlFCVDBnas", "AVX512|AVX512_SKX2|neon|sve2|AVX-2|"},
    {"x,avx2,y", "-fhbBlFCVDBnas", "x|y|"},
};

// The features of a letters() string: each field on unless its letter is '-'.
CpuFeatures from_letters(const char* s) {
    CpuFeatures f;
    bool* fields[] = {&f.avx2,     &f.fma,      &f.f16c,     &f.bmi1,     &f.bmi2,  &f.lzcnt, &f.avx512f,
                      &f.avx512cd, &f.avx512vl, &f.avx512dq, &f.avx512bw, &f.asimd, &f.aes,   &f.sve};
    for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = s[i] != '-';
    return f;
}

struct ChoiceCase {
    const char* features;  // letters() of the features in use
    const char* built;     // the vector copies built: 2 (AVX2), 3 (AVX-512), n (NEON), s (SVE)
    const char* chosen;
};

const ChoiceCase kChoices[] = {
    {"2fhbBlFCVDBnas", "", "scalar"},
    {"--------------", "23ns", "scalar"},
    {"2f-bB---------", "23ns", "avx2"},
    {"2f-bB-FCVDB---", "23ns", "avx3"},
    {"2f-bB-FCVDB---", "2", "avx2"},
    {"2f-bB-FCVDB---", "3", "avx3"},
    // AVX-512 without the AVX2 path's features or without CD or DQ, and AVX2 without each of FMA,
    // BMI1 and BMI2
    {"2f-b--FCVDB---", "23ns", "scalar"},
    {"2f-bB-F-VDB---", "23ns", "avx2"},
    {"2f-bB-FCV-B---", "23ns", "avx2"},
    {"2--bB---------", "23ns", "scalar"},
    {"2f--B---------", "23", "scalar"},
    {"-----------na-", "23ns", "neon"},
    {"-----------nas", "23ns", "sve"},
    {"-----------nas", "n", "neon"},
    {"-----------na-", "s", "scalar"},
    {"-------------s", "23ns", "sve"},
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
    tally.check(!ok && letters(f) == "2-hbBlFCVDBnas" && g_unknown == "bogus|",
                "a refused name stops the parse: got " + letters(f) + " [" + g_unknown + "]");
    f = all_on();
    tally.check(frame::disable_features(f, nullptr, refuse_unknown) && letters(f) == "2fhbBlFCVDBnas",
                "an unset variable disables nothing");
}

void check_choice(Tally& tally) {
    static const int kScalar = 0, kAvx2 = 2, kAvx3 = 3, kNeon = 4, kSve = 5;
    const struct {
        const int* table;
        const char* name;
    } names[] = {{&kScalar, "scalar"}, {&kAvx2, "avx2"}, {&kAvx3, "avx3"}, {&kNeon, "neon"}, {&kSve, "sve"}};
    for (const ChoiceCase& c : kChoices) {
        const std::string_view built = c.built;
        frame::KernelCopies<int> copies{&kScalar};
        if (built.find('2') != built.npos) copies.avx2 = &kAvx2;
        if (built.find('3') != built.npos) copies.avx3 = &kAvx3;
        if (built.find('n') != built.npos) copies.neon = &kNeon;
        if (built.find('s') != built.npos) copies.sve = &kSve;
        const int* chosen = frame::choose_kernels(from_letters(c.features), copies);
        std::string got = "none";
        for (const auto& n : names) {
            if (n.table == chosen) got = n.name;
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
    tally.check(!f.asimd && !f.aes && !f.sve, "no aarch64 feature on x86");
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
