// The interpreter version word, read from the version string ("3.10.13 (main, ...)").
#pragma once
#include <cstdint>

namespace frame {

// major << 24 | minor << 16 | micro << 8: each run of digits is weighted by the current weight, and
// the weight drops by 2**8 for every "." that follows while it is at least 2**8.
constexpr std::uint32_t version_word(const char* text) noexcept {
    std::uint32_t word = 0;
    std::uint32_t weight = std::uint32_t{1} << 24;
    for (;;) {
        std::uint32_t number = 0;
        for (; *text >= '0' && *text <= '9'; ++text) number = number * 10 + std::uint32_t(*text - '0');
        word += number * weight;
        if (*text != '.' || weight < (std::uint32_t{1} << 8)) return word;
        weight >>= 8;
        ++text;
    }
}

static_assert(version_word("3.10.13 (main, Jan 1 2026)") == 0x030A0D00);
static_assert(version_word("3.12") == 0x030C0000);

}  // namespace frame
