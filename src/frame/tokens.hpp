// A list of names split at separators, for the run-time switch and the kernel copies' compile-time
// check of their target strings alike (so constexpr, and free of the interpreter).
#pragma once
#include <cstddef>
#include <string_view>

namespace frame {

// Calls each(token) for every non-empty piece of `text` between the characters of `separators`, in
// order, until one call returns false; returns whether none did.
template <class Each>
constexpr bool each_token(std::string_view text, std::string_view separators, Each each) {
    for (std::size_t i = text.find_first_not_of(separators); i != text.npos;
         i = text.find_first_not_of(separators, i)) {
        std::size_t end = text.find_first_of(separators, i);
        if (end == text.npos) end = text.size();
        // Not substr: its range check, which cannot fail here, would tie the modules to a newer
        // libstdc++ for the exception it throws.
        if (!each(std::string_view(text.data() + i, end - i))) return false;
        i = end;
    }
    return true;
}

static_assert(each_token(",a,,bc+", ",+", [](std::string_view t) { return t == "a" || t == "bc"; }));
static_assert(!each_token("a b", " ", [](std::string_view t) { return t == "a"; }));

}  // namespace frame
