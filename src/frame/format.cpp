// The element-format reader: decides whether a buffer's format string describes exactly the one
// element the array arguments take, a native binary64 real of 8 bytes at offset 0, and otherwise
// writes the ValueError text that names what was expected and what was found.
//
// The string is read once, left to right, with a handful of state: size mode, pending repeat
// count, byte offset of the next element, and whether the element has been matched. At most one
// element can ever be accepted, which is what lets repeated structures be settled without
// reading their contents twice (see RepeatFrame).
#include "frame/format.hpp"
#include "frame/compiler.hpp"

#include <bit>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

namespace frame {
namespace {

// '<' is taken as native order and '>' refused as foreign, which only holds on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the format reader assumes a little-endian host");
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559, "double must be IEEE binary64");
static_assert(sizeof(float) == 4, "'f' must have the same size in native and standard modes");

// Counts and offsets are printed with %zd; they saturate instead of wrapping on absurd numbers.
using Count = std::make_signed_t<std::size_t>;
constexpr Count kCountMax = std::numeric_limits<Count>::max();

constexpr Count kExpectedSize = 8;       // the expected real: 8 bytes, naturally aligned to 8
constexpr std::size_t kMaxOpenRepeats = 64;

enum class Group { unsigned_integer, character, signed_integer, real, complex, object, string };

enum class Mode {
    native_aligned,  // '@' (initial): native sizes, elements aligned to their natural alignment
    native_packed,   // '^': native sizes, no alignment
    standard,        // '=' and '<': standard sizes, no alignment
};

struct Element {
    char code;                // the element character ('f', 'd' or 'g' after 'Z' for complex rows)
    bool complex;             // written with a leading 'Z'
    Group group;
    const char* description;  // as the messages print it
    std::size_t size;         // bytes in the native modes; the standard modes agree for 'f' and 'd'
};

// The 'g' rows take the caller's size of a long double (only the real one can ever match): the
// compiler of the interpreter and NumPy decides it (8 bytes under MSVC), which need not be this
// reader's compiler (16 bytes under mingw).
constexpr std::size_t kCallersLongDouble = 0;

constexpr Element kElements[] = {
    {'?', false, Group::unsigned_integer, "'bool'", sizeof(bool)},
    {'c', false, Group::character, "'char'", sizeof(char)},
    {'b', false, Group::signed_integer, "'signed char'", sizeof(signed char)},
    {'B', false, Group::unsigned_integer, "'unsigned char'", sizeof(unsigned char)},
    {'h', false, Group::signed_integer, "'short'", sizeof(short)},
    {'H', false, Group::unsigned_integer, "'unsigned short'", sizeof(unsigned short)},
    {'i', false, Group::signed_integer, "'int'", sizeof(int)},
    {'I', false, Group::unsigned_integer, "'unsigned int'", sizeof(unsigned int)},
    {'l', false, Group::signed_integer, "'long'", sizeof(long)},
    {'L', false, Group::unsigned_integer, "'unsigned long'", sizeof(unsigned long)},
    {'q', false, Group::signed_integer, "'long long'", sizeof(long long)},
    {'Q', false, Group::unsigned_integer, "'unsigned long long'", sizeof(unsigned long long)},
    {'f', false, Group::real, "'float'", sizeof(float)},
    {'d', false, Group::real, "'double'", sizeof(double)},
    {'g', false, Group::real, "'long double'", kCallersLongDouble},
    {'f', true, Group::complex, "'complex float'", 2 * sizeof(float)},
    {'d', true, Group::complex, "'complex double'", 2 * sizeof(double)},
    {'g', true, Group::complex, "'complex long double'", kCallersLongDouble},
    {'O', false, Group::object, "Python object", sizeof(void*)},
    {'s', false, Group::string, "a string", 1},
    {'p', false, Group::string, "a string", 1},
};

constexpr const Element* find_element(char code, bool complex) {
    for (const Element& e : kElements) {
        if (e.code == code && e.complex == complex) return &e;
    }
    return nullptr;
}

// The standard modes define no size for long double, real or complex.
constexpr bool lacks_standard_size(const Element& e) { return e.code == 'g'; }

// Only a real of the expected size matches: 'Zf' and 'q' have 8 bytes too but are not reals.
constexpr bool matches_expected(const Element& e, std::size_t long_double_size) {
    const std::size_t size = e.size == kCallersLongDouble ? long_double_size : e.size;
    return e.group == Group::real && Count(size) == kExpectedSize;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_blank(char c) { return c == ' ' || c == '\r' || c == '\n'; }

constexpr Count add_saturating(Count a, Count b) { return a > kCountMax - b ? kCountMax : a + b; }  // a, b >= 0
constexpr Count mul_saturating(Count a, Count b) { return b != 0 && a > kCountMax / b ? kCountMax : a * b; }
constexpr Count round_up_to_alignment(Count offset) {
    return offset > kCountMax - (kExpectedSize - 1) ? kCountMax : (offset + kExpectedSize - 1) / kExpectedSize * kExpectedSize;
}

// A format byte as it appears in a message. Bytes from 0x80 up are written as the code point of
// the same number, so the text stays valid UTF-8 whatever the exporter put in its format.
struct Glyph {
    char text[3];
};

constexpr Glyph glyph_of(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) return {{c, '\0', '\0'}};
    return {{static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F)), '\0'}};
}

// Cuts a trailing multi-byte sequence that truncation left incomplete.
void drop_partial_utf8_tail(char* text, std::size_t length) {
    std::size_t start = length;
    std::size_t continuation = 0;
    while (start > 0 && continuation < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    if (start == 0) return;
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    const std::size_t needed = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (needed > continuation) text[start - 1] = '\0';
}

// Writes a refusal message; always returns false so that checks read `return refuse(...)`.
ORVEX_PRINTF_FORMAT(2, 3) bool refuse(FormatMessage& out, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(out.text, FormatMessage::capacity, format, args);
    va_end(args);
    if (written < 0) {
        out.text[0] = '\0';
    } else if (static_cast<std::size_t>(written) >= FormatMessage::capacity) {
        drop_partial_utf8_tail(out.text, FormatMessage::capacity - 1);
    }
    return false;
}

// A structure with a repeat count above 1, opened before the element was matched. Its contents
// are read once; when it closes, the later repeats are settled from what that reading found:
// if it held the element, the second repeat meets the element again and the check fails there;
// if it held only pad bytes, every repeat adds them again to the offset.
struct RepeatFrame {
    std::size_t depth;          // nesting level of the structure's contents
    Count count;                // repeats of the structure
    Count offset_at_open;       // offset where its first repeat started
    std::size_t modes_at_open;  // mode characters read before it opened
};

struct Reader {
    Reader(const char* format, const char* expected_label, std::size_t long_double, FormatMessage& message)
        : cursor(format), label(expected_label), long_double_size(long_double), out(message) {}

    const char* cursor;
    const char* label;
    std::size_t long_double_size;
    FormatMessage& out;

    Mode mode = Mode::native_aligned;
    Count pending_count = 1;
    Count offset = 0;
    const Element* match = nullptr;  // the matched element, once matched
    std::size_t mode_changes = 0;    // mode characters read so far
    std::size_t modes_at_match = 0;  // mode characters read before the match
    std::size_t depth = 0;           // open structures
    RepeatFrame repeats[kMaxOpenRepeats];  // written before read; left uninitialised
    std::size_t open_repeats = 0;

    bool read() {
        while (*cursor != '\0') {
            if (!read_item()) return false;
        }
        return finish();
    }

    bool read_item() {
        const char c = *cursor;
        switch (c) {
            case '@': return set_mode(Mode::native_aligned);
            case '^': return set_mode(Mode::native_packed);
            case '=':
            case '<': return set_mode(Mode::standard);
            case '>':
            case '!': return refuse(out, "Big-endian buffer not supported on little-endian compiler");
            case ':': return skip_field_name();
            case 'x': return read_pads();
            case 'T': return open_structure();
            case '}': return close_structure();
            case '(': return read_shape();
            default: break;
        }
        if (is_blank(c)) {
            ++cursor;
            return true;
        }
        if (is_digit(c)) {
            pending_count = read_number();
            return true;
        }
        return read_element();
    }

    bool set_mode(Mode next) {
        mode = next;
        ++mode_changes;
        ++cursor;
        return true;
    }

    // A count applies to the next element, pad, shape or structure; it survives blanks, names and
    // mode characters, and a count with nothing after it in its structure is dropped.
    Count take_count() {
        const Count count = pending_count;
        pending_count = 1;
        return count;
    }

    Count read_number() {
        Count value = 0;
        for (; is_digit(*cursor); ++cursor) value = add_saturating(mul_saturating(value, 10), *cursor - '0');
        return value;
    }

    // A name stands between two colons; a colon that is never closed is not a name.
    bool skip_field_name() {
        const char* closing = std::strchr(cursor + 1, ':');
        if (closing == nullptr) return refuse_character(':');
        cursor = closing + 1;
        return true;
    }

    bool read_pads() {
        ++cursor;
        offset = add_saturating(offset, take_count());
        return true;
    }

    bool read_element() {
        const Element* element = read_element_code();
        if (element == nullptr) return false;
        const Count count = take_count();
        if (count == 0) return true;  // zero elements: nothing to size or to match
        if (lacks_standard_size(*element) && mode == Mode::standard) {
            return refuse(out, "Python does not define a standard format string size for long double ('g')..");
        }
        if (match != nullptr) return refuse_after_match(*element);
        if (!matches_expected(*element, long_double_size)) return refuse_mismatch("'", label, "'", element->description);
        const Count field_offset = mode == Mode::native_aligned ? round_up_to_alignment(offset) : offset;
        if (field_offset != 0) {
            return refuse(out, "Buffer dtype mismatch; next field is at offset %zd but %zd expected", field_offset, Count{0});
        }
        match = element;
        modes_at_match = mode_changes;
        if (count > 1) return refuse_after_match(*element);  // the second of the repeated reals
        return true;
    }

    const Element* read_element_code() {
        char code = *cursor;
        bool complex = false;
        if (code == 'Z') {
            const char real = cursor[1];
            if (real != 'f' && real != 'd' && real != 'g') {
                refuse(out, "Unexpected format string character: '%c'", 'Z');
                return nullptr;
            }
            complex = true;
            code = real;
            ++cursor;
        }
        ++cursor;
        const Element* element = find_element(code, complex);
        if (element == nullptr) refuse_character(code);
        return element;
    }

    // Structure contents are read in place, as if they stood at the top level.
    bool open_structure() {
        if (cursor[1] != '{') return refuse(out, "Buffer acquisition: Expected '{' after 'T'");
        cursor += 2;
        const Count count = take_count();
        ++depth;
        if (count == 0) return skip_unread_structure();
        // After the match a repeated structure needs no frame: any element in it fails where it stands.
        if (count > 1 && match == nullptr) return open_repeat(count);
        return true;
    }

    bool open_repeat(Count count) {
        // Only pathological strings nest this many repeated structures; they are not understood.
        if (open_repeats == kMaxOpenRepeats) return refuse_character('T');
        repeats[open_repeats++] = {depth, count, offset, mode_changes};
        return true;
    }

    bool close_structure() {
        if (depth == 0) return refuse_character('}');
        ++cursor;
        pending_count = 1;
        if (open_repeats > 0 && repeats[open_repeats - 1].depth == depth && !close_repeat()) return false;
        --depth;
        return true;
    }

    bool close_repeat() {
        const RepeatFrame frame = repeats[--open_repeats];
        if (match != nullptr) return refuse_repeated_match(frame);
        offset = add_saturating(frame.offset_at_open, mul_saturating(offset - frame.offset_at_open, frame.count));
        return true;
    }

    // The second repeat reads the same characters up to the matched element and fails there. It
    // starts in the mode the first repeat ended in, which decides between the two messages for a
    // long double unless a mode character inside the structure precedes the element.
    bool refuse_repeated_match(const RepeatFrame& frame) {
        const bool mode_inherited = modes_at_match == frame.modes_at_open;
        if (lacks_standard_size(*match) && mode_inherited && mode == Mode::standard) {
            return refuse(out, "Python does not define a standard format string size for long double ('g')..");
        }
        return refuse_after_match(*match);
    }

    // A structure repeated zero times is not read: only its braces and field names are followed,
    // to find where it ends.
    bool skip_unread_structure() {
        std::size_t level = 1;
        while (*cursor != '\0') {
            const char c = *cursor;
            if (c == ':') {
                if (!skip_field_name()) return false;
                continue;
            }
            ++cursor;
            if (c == '{') ++level;
            if (c == '}' && --level == 0) {
                --depth;
                return true;
            }
        }
        return true;
    }

    // The expected element has no shape, so any extent list fails once it is read in full.
    bool read_shape() {
        if (take_count() != 1) return refuse(out, "Cannot handle repeated arrays in format string");
        ++cursor;
        int extents = 0;
        for (;;) {
            skip_blanks();
            if (*cursor == ')') break;
            if (*cursor == '\0') return refuse_unclosed_shape();
            if (!is_digit(*cursor)) return refuse_character(*cursor);
            while (is_digit(*cursor)) ++cursor;
            if (extents < INT_MAX) ++extents;
            skip_blanks();
            if (*cursor == ')') break;
            if (*cursor == '\0') return refuse_unclosed_shape();
            if (*cursor != ',') return refuse(out, "Expected a comma in format string, got '%s'", glyph_of(*cursor).text);
            ++cursor;
        }
        ++cursor;
        if (extents > 0) return refuse(out, "Expected %d dimension(s), got %d", 0, extents);
        return true;
    }

    void skip_blanks() {
        while (is_blank(*cursor)) ++cursor;
    }

    // The end of the string closes any structure still open.
    bool finish() {
        while (open_repeats > 0) {
            if (!close_repeat()) return false;
        }
        if (match == nullptr) return refuse_mismatch("'", label, "'", "end");
        return true;
    }

    bool refuse_mismatch(const char* quote, const char* expected, const char* quote_after, const char* found) {
        return refuse(out, "Buffer dtype mismatch, expected %s%s%s but got %s", quote, expected, quote_after, found);
    }

    bool refuse_after_match(const Element& element) { return refuse_mismatch("", "end", "", element.description); }

    bool refuse_character(char c) {
        return refuse(out, "Does not understand character buffer dtype format string ('%s')", glyph_of(c).text);
    }

    bool refuse_unclosed_shape() { return refuse(out, "Unexpected end of format string, expected ')'"); }
};

}  // namespace

bool check_element_format(const char* format, const char* label, std::size_t long_double_size,
                          FormatMessage& out) noexcept {
    // The buffer protocol reads a missing format as unsigned bytes.
    Reader reader{format != nullptr ? format : "B", label, long_double_size, out};
    return reader.read();
}

}  // namespace frame
