// The element-format reader as a table of (format, label, message): nullptr for an accepted
// format, otherwise the exact ValueError text. Prints one line per failure and a summary line.
#include "frame/format.hpp"
#include "harness.hpp"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace {

struct Case {
    const char* format;
    const char* label;
    const char* expected;  // nullptr: accepted
};

constexpr const char* D = "double";
constexpr const char* F64 = "float64_t";


constexpr const char* kEndOfDouble = "Buffer dtype mismatch, expected 'double' but got end";
constexpr const char* kAfterDouble = "Buffer dtype mismatch, expected end but got 'double'";
constexpr const char* kBigEndian = "Big-endian buffer not supported on little-endian compiler";
constexpr const char* kLongDouble = "Python does not define a standard format string size for long double ('g')..";
constexpr const char* kBadZ = "Unexpected format string character: 'Z'";
constexpr const char* kNoBrace = "Buffer acquisition: Expected '{' after 'T'";
constexpr const char* kRepeatedArray = "Cannot handle repeated arrays in format string";
constexpr const char* kOpenShape = "Unexpected end of format string, expected ')'";
constexpr const char* kShape1 = "Expected 0 dimension(s), got 1";
constexpr const char* kShape2 = "Expected 0 dimension(s), got 2";

const Case kCases[] = {
    // Formats NumPy exports (numpy 2.2, x86-64 Linux).
    {"d", D, nullptr},                                                                    // float64
    {"<d", D, nullptr},                                                                   // float64, explicit order
    {"f", D, "Buffer dtype mismatch, expected 'double' but got 'float'"},                 // float32
    {"e", D, "Does not understand character buffer dtype format string ('e')"},           // float16
    {"Zd", D, "Buffer dtype mismatch, expected 'double' but got 'complex double'"},       // complex128
    {"Zf", D, "Buffer dtype mismatch, expected 'double' but got 'complex float'"},        // complex64
    {"l", D, "Buffer dtype mismatch, expected 'double' but got 'long'"},                  // int64
    {"q", D, "Buffer dtype mismatch, expected 'double' but got 'long long'"},             // int64 elsewhere
    {"L", D, "Buffer dtype mismatch, expected 'double' but got 'unsigned long'"},         // uint64
    {"i", D, "Buffer dtype mismatch, expected 'double' but got 'int'"},                   // int32
    {"?", D, "Buffer dtype mismatch, expected 'double' but got 'bool'"},                  // bool
    {"O", D, "Buffer dtype mismatch, expected 'double' but got Python object"},           // object
    {"5s", D, "Buffer dtype mismatch, expected 'double' but got a string"},               // bytes S5
    {"5w", D, "Does not understand character buffer dtype format string ('w')"},          // unicode U5
    {"8x", D, kEndOfDouble},                                                              // void V8
    {">d", D, kBigEndian},                                                                // big-endian float64
    {"Zg", D, "Buffer dtype mismatch, expected 'double' but got 'complex long double'"},  // clongdouble
    {"T{d:a:}", D, nullptr},                                     // [('a','<f8')], also with itemsize 16
    {"T{d:a:d:b:}", D, kAfterDouble},                            // [('a','<f8'),('b','<f8')]
    {"T{(2)d:a:}", D, kShape1},                                  // [('a','<f8',(2,))]
    {"T{(2,3)d:a:}", D, kShape2},                                // [('a','<f8',(2,3))]
    {"T{xxxxxxxxd:a:}", D, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},  // offsets [8]
    {"T{T{d:b:}:a:}", D, nullptr},                               // [('a',[('b','<f8')])]
    {"T{>d:a:}", D, kBigEndian},                                 // [('a','>f8')]
    {"T{f:a:f:b:}", D, "Buffer dtype mismatch, expected 'double' but got 'float'"},
    {"T{b:a:=d:b:}", D, "Buffer dtype mismatch, expected 'double' but got 'signed char'"},
    {"T{d:a:b:b:}", D, "Buffer dtype mismatch, expected end but got 'signed char'"},  // aligned ('a','<f8'),('b','i1')

    // Mode characters: any of them before the real, anywhere in the string.
    {"@d", D, nullptr},
    {"^d", D, nullptr},
    {"=d", D, nullptr},
    {"<d", F64, nullptr},
    {"@=^<d", D, nullptr},
    {"!d", D, kBigEndian},
    {">", D, kBigEndian},
    {"d>", D, kBigEndian},  // refused at once, even after the match
    {"=f", D, "Buffer dtype mismatch, expected 'double' but got 'float'"},

    // Long double: no standard size; matches natively only where it is binary64.
    {"=g", D, kLongDouble},
    {"<g", D, kLongDouble},
    {"=Zg", D, kLongDouble},  // the complex of a long double has no standard size either
    {"d=g", D, kLongDouble},  // raised before the element is compared
    {"dg", D, "Buffer dtype mismatch, expected end but got 'long double'"},
    {"=0g", D, kEndOfDouble},  // zero of them need no size

    // Complex: 'Z' takes one real character.
    {"Z", D, kBadZ},
    {"Zx", D, kBadZ},
    {"ZZd", D, kBadZ},
    {"Zi", D, kBadZ},
    {"dZd", D, "Buffer dtype mismatch, expected end but got 'complex double'"},
    {"0Zx", D, kBadZ},  // spelling is checked even for zero elements

    // Every element description, first with the label, then after the match.
    {"c", D, "Buffer dtype mismatch, expected 'double' but got 'char'"},
    {"b", D, "Buffer dtype mismatch, expected 'double' but got 'signed char'"},
    {"B", D, "Buffer dtype mismatch, expected 'double' but got 'unsigned char'"},
    {"h", D, "Buffer dtype mismatch, expected 'double' but got 'short'"},
    {"H", D, "Buffer dtype mismatch, expected 'double' but got 'unsigned short'"},
    {"I", D, "Buffer dtype mismatch, expected 'double' but got 'unsigned int'"},
    {"Q", D, "Buffer dtype mismatch, expected 'double' but got 'unsigned long long'"},
    {"s", D, "Buffer dtype mismatch, expected 'double' but got a string"},
    {"p", D, "Buffer dtype mismatch, expected 'double' but got a string"},
    {"d?", D, "Buffer dtype mismatch, expected end but got 'bool'"},
    {"dc", D, "Buffer dtype mismatch, expected end but got 'char'"},
    {"db", D, "Buffer dtype mismatch, expected end but got 'signed char'"},
    {"dB", D, "Buffer dtype mismatch, expected end but got 'unsigned char'"},
    {"dh", D, "Buffer dtype mismatch, expected end but got 'short'"},
    {"dH", D, "Buffer dtype mismatch, expected end but got 'unsigned short'"},
    {"di", D, "Buffer dtype mismatch, expected end but got 'int'"},
    {"dI", D, "Buffer dtype mismatch, expected end but got 'unsigned int'"},
    {"dl", D, "Buffer dtype mismatch, expected end but got 'long'"},
    {"dL", D, "Buffer dtype mismatch, expected end but got 'unsigned long'"},
    {"dq", D, "Buffer dtype mismatch, expected end but got 'long long'"},
    {"dQ", D, "Buffer dtype mismatch, expected end but got 'unsigned long long'"},
    {"df", D, "Buffer dtype mismatch, expected end but got 'float'"},
    {"dd", D, kAfterDouble},
    {"dZf", D, "Buffer dtype mismatch, expected end but got 'complex float'"},
    {"dZg", D, "Buffer dtype mismatch, expected end but got 'complex long double'"},
    {"dO", D, "Buffer dtype mismatch, expected end but got Python object"},
    {"d5s", D, "Buffer dtype mismatch, expected end but got a string"},
    {"dp", D, "Buffer dtype mismatch, expected end but got a string"},

    // Both labels: only the expected side of the message changes.
    {"", D, kEndOfDouble},
    {"", F64, "Buffer dtype mismatch, expected 'float64_t' but got end"},
    {"f", F64, "Buffer dtype mismatch, expected 'float64_t' but got 'float'"},
    {"O", F64, "Buffer dtype mismatch, expected 'float64_t' but got Python object"},
    {"dd", F64, kAfterDouble},
    {"T{d:a:}", F64, nullptr},
    {"=xd", F64, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},

    // Repeat counts.
    {"1d", D, nullptr},
    {"0001d", D, nullptr},
    {"2d", D, kAfterDouble},
    {"10d", D, kAfterDouble},
    {"99999999999999999999999d", D, kAfterDouble},
    {"2f", D, "Buffer dtype mismatch, expected 'double' but got 'float'"},
    {"2 d", D, kAfterDouble},  // a count waits across blanks, names and modes
    {"2:a:=d", D, kAfterDouble},
    {"0d", D, kEndOfDouble},  // zero elements are no element
    {"0fd", D, nullptr},
    {"d0f", D, nullptr},
    {"d0s", D, nullptr},
    {"5", D, kEndOfDouble},  // a trailing count repeats nothing
    {"d5", D, nullptr},
    {"d1", D, nullptr},

    // Padding: it moves the next field; '@' rounds a real's offset up to 8, the others do not.
    {"xd", D, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
    {"=xd", D, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},
    {"<3xd", D, "Buffer dtype mismatch; next field is at offset 3 but 0 expected"},
    {"^xd", D, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},
    {"8xd", D, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
    {"9xd", D, "Buffer dtype mismatch; next field is at offset 16 but 0 expected"},
    {"=x@d", D, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},  // mode at the real counts
    {"@x=d", D, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},
    {"=x x 3x d", D, "Buffer dtype mismatch; next field is at offset 5 but 0 expected"},
    {"=1000xd", D, "Buffer dtype mismatch; next field is at offset 1000 but 0 expected"},
    {"=x2d", D, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},  // offset before count
    {"=xf", D, "Buffer dtype mismatch, expected 'double' but got 'float'"},          // mismatch before offset
    {"0xd", D, nullptr},
    {"dx", D, nullptr},  // pad bytes after the real are left to the item-size test
    {"d7x", D, nullptr},
    {"=d 8x", D, nullptr},
    {"x", D, kEndOfDouble},

    // Field names between colons are skipped whatever they hold; a lone colon is not a name.
    {":a:d", D, nullptr},
    {"::d", D, nullptr},
    {":a b>(}{T:d", D, nullptr},
    {"d:a:", D, nullptr},
    {":d", D, "Does not understand character buffer dtype format string (':')"},
    {"d:a", D, "Does not understand character buffer dtype format string (':')"},
    {"T{d:a}:}", D, nullptr},  // a name may hold a brace

    // Blanks: space, carriage return, line feed; any other control character is not understood.
    {" d", D, nullptr},
    {"d ", D, nullptr},
    {"\r\n = d \n", D, nullptr},
    {"   ", D, kEndOfDouble},
    {"\td", D, "Does not understand character buffer dtype format string ('\t')"},
    {"d\f", D, "Does not understand character buffer dtype format string ('\f')"},

    // Other characters.
    {"P", D, "Does not understand character buffer dtype format string ('P')"},
    {"n", D, "Does not understand character buffer dtype format string ('n')"},
    {"u", D, "Does not understand character buffer dtype format string ('u')"},
    {"&d", D, "Does not understand character buffer dtype format string ('&')"},
    {"de", D, "Does not understand character buffer dtype format string ('e')"},
    {"{d}", D, "Does not understand character buffer dtype format string ('{')"},
    {"d,", D, "Does not understand character buffer dtype format string (',')"},
    {"\xe9", D, "Does not understand character buffer dtype format string ('\xc3\xa9')"},  // byte 0xE9 as U+00E9
    {"d\x80", D, "Does not understand character buffer dtype format string ('\xc2\x80')"},
    {"\xff", D, "Does not understand character buffer dtype format string ('\xc3\xbf')"},

    // Structures: contents read in place, once per repeat.
    {"T{d}", D, nullptr},
    {"T{ d }", D, nullptr},
    {"T{T{T{d}}}", D, nullptr},
    {"T{}d", D, nullptr},
    {"dT{}", D, nullptr},
    {"T{=d}", D, nullptr},
    {"T{^}xd", D, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},  // a mode outlives its structure
    {"T{}", D, kEndOfDouble},
    {"T{dd}", D, kAfterDouble},
    {"T{d}d", D, kAfterDouble},
    {"T{d}T{d}", D, kAfterDouble},
    {"T{d}T{f}", D, "Buffer dtype mismatch, expected end but got 'float'"},
    {"T{f}", D, "Buffer dtype mismatch, expected 'double' but got 'float'"},
    {"T{x}d", D, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
    {"^T{x}d", D, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},
    {"T{d}x", D, nullptr},
    {"T", D, kNoBrace},
    {"Td", D, kNoBrace},
    {"T {d}", D, kNoBrace},
    {"dT", D, kNoBrace},
    {"}", D, "Does not understand character buffer dtype format string ('}')"},
    {"T{d}}", D, "Does not understand character buffer dtype format string ('}')"},
    {"T{d2}", D, nullptr},  // a count before '}' repeats nothing
    {"T{2}d", D, nullptr},
    {"T{d", D, nullptr},  // the end of the string closes open structures
    {"T{T{", D, kEndOfDouble},
    // Repeated structures.
    {"1T{d}", D, nullptr},
    {"2T{d}", D, kAfterDouble},
    {"2T{d:a:}", D, kAfterDouble},
    {"2T{T{d}}", D, kAfterDouble},
    {"2T{dx}", D, kAfterDouble},
    {"2T{d", D, kAfterDouble},
    {"2T{f}", D, "Buffer dtype mismatch, expected 'double' but got 'float'"},
    {"2T{}d", D, nullptr},
    {"2T{x}", D, kEndOfDouble},
    {"3T{ :a: }d", D, nullptr},
    {"=2T{x}d", D, "Buffer dtype mismatch; next field is at offset 2 but 0 expected"},
    {"=2T{3T{x}x}d", D, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
    {"=x2T{2x}T{x}d", D, "Buffer dtype mismatch; next field is at offset 6 but 0 expected"},
    {"=2T{xd}", D, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},  // first repeat
    {"=2T{x2T{x}d}", D, "Buffer dtype mismatch; next field is at offset 3 but 0 expected"},
    {"d2T{x}", D, nullptr},
    {"d2T{f}", D, "Buffer dtype mismatch, expected end but got 'float'"},
    {"2T{d=}", D, kAfterDouble},
    // Zero repeats: the contents are not read.
    {"0T{d}d", D, nullptr},
    {"0T{d}", D, kEndOfDouble},
    {"0T{>Zx(T{:}:}}d", D, nullptr},
    {"0T{:a}:}d", D, nullptr},
    {"0T{f", D, kEndOfDouble},
    {"0T{d:a", D, "Does not understand character buffer dtype format string (':')"},

    // Array shapes: any extent list fails, after its form is checked.
    {"(2)d", D, kShape1},
    {"(2,3)d", D, kShape2},
    {"(2,3,4)d", D, "Expected 0 dimension(s), got 3"},
    {"( 2 , 3 )d", D, kShape2},
    {"(2,)d", D, kShape1},
    {"(0)d", D, kShape1},
    {"(2)", D, kShape1},
    {"(2)f", D, kShape1},
    {"d(2)d", D, kShape1},
    {"1(2)d", D, kShape1},
    {"()d", D, nullptr},  // an empty list is no shape
    {"( )d", D, nullptr},
    {"3(2)d", D, kRepeatedArray},
    {"0(2)d", D, kRepeatedArray},
    {"2 (2)d", D, kRepeatedArray},
    {"3(", D, kRepeatedArray},
    {"(", D, kOpenShape},
    {"d(", D, kOpenShape},
    {"( ", D, kOpenShape},
    {"(2", D, kOpenShape},
    {"(2,", D, kOpenShape},
    {"(2 ", D, kOpenShape},
    {"(2;3)d", D, "Expected a comma in format string, got ';'"},
    {"(2 3)d", D, "Expected a comma in format string, got '3'"},
    {"(2d", D, "Expected a comma in format string, got 'd'"},
    {"(2\xe9)d", D, "Expected a comma in format string, got '\xc3\xa9'"},
    {"(a)d", D, "Does not understand character buffer dtype format string ('a')"},
    {"(,)d", D, "Does not understand character buffer dtype format string (',')"},
    {"(2,,3)d", D, "Does not understand character buffer dtype format string (',')"},
};

// The formats whose verdict depends on the native size of a long double, which the caller gives:
// 8 bytes where the interpreter and NumPy come from MSVC (or on macOS arm64), 16 on x86-64 Linux and
// under mingw. Each is checked with both sizes, whatever this compiler's long double is.
struct LongDoubleCase {
    const char* format;
    const char* if_8_bytes;   // nullptr: accepted
    const char* if_16_bytes;
};

constexpr const char* kGotLongDouble = "Buffer dtype mismatch, expected 'double' but got 'long double'";

const LongDoubleCase kLongDoubleCases[] = {
    {"g", nullptr, kGotLongDouble},  // NumPy's longdouble
    {"@g", nullptr, kGotLongDouble},
    {"^g", nullptr, kGotLongDouble},
    {"gd", kAfterDouble, kGotLongDouble},
    {"T{g:a:}", nullptr, kGotLongDouble},
    // The second repeat starts in the mode the first one ended in.
    {"2T{g=}", kLongDouble, kGotLongDouble},
    {"2T{^g=}", "Buffer dtype mismatch, expected end but got 'long double'", kGotLongDouble},
    // Sizes that do not depend on it.
    {"=g", kLongDouble, kLongDouble},
    {"Zg", "Buffer dtype mismatch, expected 'double' but got 'complex long double'",
     "Buffer dtype mismatch, expected 'double' but got 'complex long double'"},
};

constexpr std::size_t kLongDoubleSizes[] = {8, 16};

using harness::Tally;

std::string quoted(const char* text) {
    if (text == nullptr) return "accepted";
    std::string s = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            s += hex;
        } else {
            s += *p;
        }
    }
    return s + "\"";
}

// Runs one case and compares both the verdict and the message.
void check_case(Tally& tally, const std::string& format, const char* label, const char* expected,
                std::size_t long_double_size = 16) {
    frame::FormatMessage out;
    std::memset(out.text, '#', sizeof out.text);
    const bool accepted = frame::check_element_format(format.c_str(), label, long_double_size, out);
    const bool terminated = std::memchr(out.text, '\0', sizeof out.text) != nullptr;
    const char* got = accepted ? nullptr : terminated ? out.text : "<unterminated>";
    const bool ok = expected == nullptr ? accepted : !accepted && std::strcmp(got, expected) == 0;
    tally.check(ok, quoted(format.c_str()) + " [" + label + ", long double of " + std::to_string(long_double_size) +
                        "]: expected " + quoted(expected) + ", got " + quoted(got));
}

bool valid_utf8(const char* text) {
    for (auto p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        const int extra = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0) return false;
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
        }
    }
    return true;
}

std::string repeated(const char* piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// Formats built at run time: deep nesting, saturated offsets.
void check_generated(Tally& tally) {
    const std::string deep = repeated("T{", 1000) + "d:a:" + repeated("}", 1000);
    check_case(tally, deep, D, nullptr);  // plain nesting has no depth limit
    check_case(tally, repeated("T{", 1000) + "dd", D, kAfterDouble);

    check_case(tally, repeated("2T{", 64) + "d", D, kAfterDouble);
    check_case(tally, repeated("2T{", 64) + repeated("}", 64) + "d", D, nullptr);
    check_case(tally, repeated("2T{", 65), D, "Does not understand character buffer dtype format string ('T')");
    check_case(tally, "d" + repeated("2T{", 65), D, nullptr);  // after the match a repeat needs no bookkeeping

    using Offset = std::make_signed_t<std::size_t>;
    char saturated[128];
    std::snprintf(saturated, sizeof saturated, "Buffer dtype mismatch; next field is at offset %zd but 0 expected",
                  std::numeric_limits<Offset>::max());
    check_case(tally, "=99999999999999999999999999x d", D, saturated);
    check_case(tally, "=4294967296T{4294967296T{x}}d", D, saturated);
    check_case(tally, "99999999999999999999999999x d", D, saturated);
}

// The message buffer: untouched on acceptance, bounded and valid UTF-8 on truncation.
void check_message_buffer(Tally& tally) {
    frame::FormatMessage out;
    std::memset(out.text, '#', sizeof out.text);
    const bool accepted = frame::check_element_format("T{d:a:}", D, 16, out);
    tally.check(accepted && out.text[0] == '#' && out.text[sizeof out.text - 1] == '#',
                "an accepted format leaves the message buffer untouched");

    const std::string long_label(400, 'a');
    std::memset(out.text, '#', sizeof out.text);
    const bool refused = !frame::check_element_format("f", long_label.c_str(), 16, out);
    const std::string expected_prefix = "Buffer dtype mismatch, expected '" + std::string(400, 'a');
    tally.check(refused && std::strlen(out.text) == frame::FormatMessage::capacity - 1 &&
                    expected_prefix.compare(0, frame::FormatMessage::capacity - 1, out.text) == 0,
                "an overlong message is cut at capacity: got " + quoted(out.text));

    // 33 ASCII bytes, one more, then two-byte characters: the cut falls inside one of them.
    std::string wide_label = "a";
    for (int i = 0; i < 200; ++i) wide_label += "\xc3\xa9";
    std::memset(out.text, '#', sizeof out.text);
    frame::check_element_format("", wide_label.c_str(), 16, out);
    const std::size_t length = std::strlen(out.text);
    tally.check(length == frame::FormatMessage::capacity - 2 && valid_utf8(out.text),
                "truncation keeps the text valid UTF-8: got length " + std::to_string(length));

    std::memset(out.text, '#', sizeof out.text);
    frame::check_element_format(nullptr, D, 16, out);  // the buffer protocol's default, unsigned bytes
    tally.check(std::strcmp(out.text, "Buffer dtype mismatch, expected 'double' but got 'unsigned char'") == 0,
                "a missing format reads as 'B': got " + quoted(out.text));
}

}  // namespace

int main() {
    Tally tally;
    for (std::size_t long_double_size : kLongDoubleSizes) {
        for (const Case& c : kCases) check_case(tally, c.format, c.label, c.expected, long_double_size);
        for (const LongDoubleCase& c : kLongDoubleCases) {
            check_case(tally, c.format, D, long_double_size == 8 ? c.if_8_bytes : c.if_16_bytes, long_double_size);
        }
    }
    check_generated(tally);
    check_message_buffer(tally);
    std::printf("format reader: %lld passed, %lld failed\n", tally.passed(), tally.failed());
    return tally.failed() > 0 ? 1 : 0;
}
