// The CPU-feature switch's parse as a table (each name clears exactly its features; unknown names
// are reported in order and a refusal stops the parse), the kernel table chosen for each mix of
// features and copies built, and, on x86 with a GCC-style compiler,
// the detection against the compiler runtime's own (which also asks the OS for the saved state).
// Prints one line per failure and a summary line; exits non-zero on any failure.
#include "frame/cpu.hpp"
#include "frame/kernel_paths.hpp"  // generated
#include "frame/tokens.hpp"
#include "harness.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using frame::CpuFeatures;
using harness::Tally;

// Every feature by its name (/proc/cpuinfo's, as cmake/kernel_paths.cmake's rules write them).
const struct {
    std::string_view name;
    bool CpuFeatures::* field;
} kFeatures[] = {
    {"avx2", &CpuFeatures::avx2},         {"fma", &CpuFeatures::fma},           {"bmi1", &CpuFeatures::bmi1},
    {"bmi2", &CpuFeatures::bmi2},         {"avx512f", &CpuFeatures::avx512f},   {"avx512cd", &CpuFeatures::avx512cd},
    {"avx512vl", &CpuFeatures::avx512vl}, {"avx512dq", &CpuFeatures::avx512dq}, {"avx512bw", &CpuFeatures::avx512bw},
    {"asimd", &CpuFeatures::asimd},       {"sve", &CpuFeatures::sve},
};
// One entry per field: a feature added to CpuFeatures is added here too.
static_assert(sizeof(CpuFeatures) == std::size(kFeatures) * sizeof(bool));

// The names of the features that are `set` (or not), in the table's order, separated by spaces.
std::string names(const CpuFeatures& f, bool set) {
    std::string s;
    for (const auto& feature : kFeatures) {
        if ((f.*feature.field) != set) continue;
        if (!s.empty()) s += ' ';
        s += feature.name;
    }
    return s;
}

// The features named in `list` (names separated by spaces) on, every other off; false for a name
// that is no feature's, a mistake in a table below.
bool from_names(std::string_view list, CpuFeatures& f) {
    f = CpuFeatures{};
    bool known = true;
    frame::each_token(list, " ", [&](std::string_view name) {
        const auto* found = std::find_if(std::begin(kFeatures), std::end(kFeatures),
                                         [&](const auto& feature) { return feature.name == name; });
        if (found == std::end(kFeatures)) {
            known = false;
        } else {
            f.*found->field = true;
        }
        return true;
    });
    return known;
}

CpuFeatures all_on() {
    CpuFeatures f;
    for (const auto& feature : kFeatures) f.*feature.field = true;
    return f;
}

#define AVX2_NEEDS "avx2 fma bmi1 bmi2"
#define AVX512 "avx512f avx512cd avx512vl avx512dq avx512bw"
#define EVERY_PATH "avx3 avx2 sve neon"

struct Case {
    const char* list;
    const char* cleared;   // the names of the features the parse turns off, from all on
    const char* unknown = "";  // the unknown tokens, each followed by '|'
};

const Case kCases[] = {
    {"", ""},
    {"AVX512F", "avx512f"},
    {"avx512cd", "avx512cd"},
    {"avx512vl", "avx512vl"},
    {"Avx512Dq", "avx512dq"},
    {"AVX512BW", "avx512bw"},
    {"avx512_skx", AVX512},
    {"AVX2", "avx2"},
    {"fma", "fma"},
    {"ASIMD", "asimd"},
    {"sve", "sve"},
    {" avx2,,FMA\tsve\n", "avx2 fma sve"},
    // Names the switch does not know, including the features it detects but does not turn off.
    {"AES F16C bmi2 LZCNT", "", "AES|F16C|bmi2|LZCNT|"},
    {"AVX512 AVX512_SKX2 neon sve2 AVX-2", "", "AVX512|AVX512_SKX2|neon|sve2|AVX-2|"},
    {"x,avx2,y", "avx2", "x|y|"},
};

struct ChoiceCase {
    const char* features;  // the names of the features in use
    const char* built;     // the vector copies built, by their paths' names
    const char* chosen;
};

const ChoiceCase kChoices[] = {
    {AVX2_NEEDS " " AVX512 " asimd sve", "", "scalar"},
    {"", EVERY_PATH, "scalar"},
    {AVX2_NEEDS, EVERY_PATH, "avx2"},
    {AVX2_NEEDS " " AVX512, EVERY_PATH, "avx3"},
    {AVX2_NEEDS " " AVX512, "avx2", "avx2"},
    {AVX2_NEEDS " " AVX512, "avx3", "avx3"},
    // AVX-512 without the AVX2 path's features or without CD or DQ, and AVX2 without each of FMA,
    // BMI1 and BMI2
    {"avx2 fma bmi1 " AVX512, EVERY_PATH, "scalar"},
    {AVX2_NEEDS " avx512f avx512vl avx512dq avx512bw", EVERY_PATH, "avx2"},
    {AVX2_NEEDS " avx512f avx512cd avx512vl avx512bw", EVERY_PATH, "avx2"},
    {"avx2 bmi1 bmi2", EVERY_PATH, "scalar"},
    {"avx2 fma bmi2", "avx3 avx2", "scalar"},
    {"asimd", EVERY_PATH, "neon"},
    {"asimd sve", EVERY_PATH, "sve"},
    {"asimd sve", "neon", "neon"},
    {"asimd", "sve", "scalar"},
    {"sve", EVERY_PATH, "sve"},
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

void check_switch(Tally& tally) {
    for (const Case& c : kCases) {
        CpuFeatures f = all_on();
        g_unknown.clear();
        const bool ok = frame::disable_features(f, c.list, record_unknown);
        tally.check(ok && names(f, false) == c.cleared && g_unknown == c.unknown,
                    std::string("\"") + c.list + "\": expected [" + c.cleared + "] off [" + c.unknown + "], got [" +
                        names(f, false) + "] off [" + g_unknown + "]");
    }
    // A refusal (an error pending in the module) stops the parse: AVX2 after it stays on.
    CpuFeatures f = all_on();
    g_unknown.clear();
    const bool ok = frame::disable_features(f, "FMA bogus AVX2 other", refuse_unknown);
    tally.check(!ok && names(f, false) == "fma" && g_unknown == "bogus|",
                "a refused name stops the parse: got [" + names(f, false) + "] off [" + g_unknown + "]");
    f = all_on();
    tally.check(frame::disable_features(f, nullptr, refuse_unknown) && names(f, false).empty(),
                "an unset variable disables nothing");
}

// The copies a build could have, in the generated list's order: each case keeps those it names.
void check_choice(Tally& tally) {
    static const int kScalar = 0, kAvx2 = 2, kAvx3 = 3, kNeon = 4, kSve = 5;
    const frame::KernelCopy<int> all[] = {{&frame::paths::avx3, &kAvx3},
                                          {&frame::paths::avx2, &kAvx2},
                                          {&frame::paths::sve, &kSve},
                                          {&frame::paths::neon, &kNeon}};
    for (const ChoiceCase& c : kChoices) {
        std::vector<frame::KernelCopy<int>> copies;
        frame::each_token(c.built, " ", [&](std::string_view name) {
            for (const auto& copy : all) {
                if (copy.path->name == name) copies.push_back(copy);
            }
            return true;
        });
        copies.push_back({&frame::paths::scalar, &kScalar});
        CpuFeatures features;
        if (!from_names(c.features, features)) {
            tally.check(false, std::string("no such feature in \"") + c.features + "\"");
            continue;
        }
        const int* chosen = frame::choose_kernels<int>(features, copies);
        std::string got = "none";
        for (const auto& copy : copies) {
            if (copy.table == chosen) got = copy.path->name;
        }
        tally.check(got == c.chosen, std::string("[") + c.features + "] with copies [" + c.built + "]: expected " +
                                         c.chosen + ", got " + got);
    }
}

void check_detection(Tally& tally) {
    const CpuFeatures f = frame::detect_cpu_features();
    std::printf("detected: %s\n", names(f, true).c_str());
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
    std::printf("cpu features: %lld passed, %lld failed\n", tally.passed(), tally.failed());
    return tally.failed() > 0 ? 1 : 0;
}
