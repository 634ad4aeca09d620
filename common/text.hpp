#pragma once
#include <ctime>
// UTF-8 text helpers.
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(std::string_view s);
// Decodes UTF-8 into code points (invalid bytes become U+FFFD).
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
// True for the Unicode white-space characters (ASCII space and controls, U+3000, ...).
bool is_unicode_space(char32_t c);
// Removes leading and trailing Unicode white space.
std::string trim(std::string_view s);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string> split_ws(std::string_view s);
// Splits into lines; LF, CR and CR LF each end a line. A final line ending adds no empty line.
std::vector<std::string> split_lines(std::string_view s);
// The first or last n characters (code points) of s.
std::string first_chars(std::string_view s, size_t n);
std::string last_chars(std::string_view s, size_t n);
// s as a quoted literal: in single quotes, with line breaks, other control characters, "\"
// and "'" escaped.
std::string quoted(std::string_view s);
// Splits at every occurrence of sep (empty pieces kept).
std::vector<std::string> split(std::string_view s, char sep);
// s with every byte but the ASCII letters and digits, "-_.~" and those in `keep` written as %XX
// (upper-case hex); with space_as_plus a space is "+" (the form encoding of queries).
std::string percent_encode(std::string_view s, std::string_view keep = "",
                           bool space_as_plus = false);

}  // namespace pelmora

namespace pelmora {
// Local time in a strftime format (now by default).
std::string local_time(const char* format, std::time_t t = std::time(nullptr));
// A real number in its shortest form that reads back the same: shortest round-trip digits, "1.0"
// for whole numbers, exponent form ("1e-05", "1e+16") below 1e-4 and from 1e16 on.
std::string real_text(double v);
}  // namespace pelmora
