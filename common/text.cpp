/*
 * Handles UTF-8 text and turns numbers and times into strings. Work that counts or classifies
 * characters decodes the bytes to code points, edits those and encodes the result, so a cut cannot
 * fall inside a multi-byte character. Work that looks for ASCII marks runs on the bytes directly,
 * because every byte of a multi-byte UTF-8 character is 0x80 or above and cannot be mistaken for
 * one. The functions share no changing state, and a byte that fits no sequence comes back from the
 * decoding ones as an encoded U+FFFD.
 */
#include "common/text.hpp"

#include <algorithm>

namespace pelmora {

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the sequence length; 0 marks a stray continuation
        // byte (0x80 to 0xBF) or a byte from 0xF8 up, neither of which can start a character.
        const int n = b < 0x80             ? 1
                      : (b & 0xE0) == 0xC0 ? 2
                      : (b & 0xF0) == 0xE0 ? 3
                      : (b & 0xF8) == 0xF0 ? 4
                                           : 0;
        // Tested before the loop below, which would otherwise read past the end on a sequence cut
        // short.
        if (n == 0 || i + n > s.size()) return false;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A9 it leaves 3, and 3 << 6 | 0x29 gives 0xE9.
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            c = c << 6 | (t & 0x3F);
        }
        // The smallest value that needs each length, indexed by n. C0 80 decodes to 0, below the
        // 0x80 of two-byte forms, and is refused as overlong.
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

std::u32string utf8_decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            const unsigned char cc = s[i + k];
            if ((cc >> 6) != 2) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Steps one byte, not len, so the bytes after a broken lead are looked at again: E2 28
            // A1 gives U+FFFD, "(" and U+FFFD.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string utf8_encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // U+20AC comes out as E2 82 AC: its top 4 bits, then two groups of 6.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+200B, the zero-width space, lies just past this range and does not count as space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trim(std::string_view s) {
    std::u32string u = utf8_decode(s);
    size_t b = 0, e = u.size();
    while (b < e && is_unicode_space(u[b])) ++b;
    while (e > b && is_unicode_space(u[e - 1])) --e;
    // All-space input ends with b == e, which gives an empty string.
    return utf8_encode(std::u32string_view(u).substr(b, e - b));
}

std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    std::u32string cur;
    for (char32_t c : utf8_decode(s)) {
        if (is_unicode_space(c)) {
            if (!cur.empty()) out.push_back(utf8_encode(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(utf8_encode(cur));
    return out;
}

std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0, i = 0;
    while (i < s.size()) {
        if (s[i] == '\n' || s[i] == '\r') {
            out.emplace_back(s.substr(start, i - start));
            // Takes CR LF as one ending, so "a\r\nb" gives "a" and "b" with no empty line between
            // them.
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

std::string first_chars(std::string_view s, size_t n) {
    const std::u32string u = utf8_decode(s);
    return utf8_encode(std::u32string_view(u).substr(0, std::min(n, u.size())));
}

std::string last_chars(std::string_view s, size_t n) {
    const std::u32string u = utf8_decode(s);
    // Clamping n first keeps the unsigned subtraction from wrapping when n exceeds the length.
    return utf8_encode(std::u32string_view(u).substr(u.size() - std::min(n, u.size())));
}

std::string quoted(std::string_view s) {
    std::string out = "'";
    // Unsigned, so that bytes of 0x80 and above do not turn negative and pass the < 0x20 test;
    // they are copied as they are.
    for (unsigned char c : s) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "'";
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    // Runs one step past the last byte so that the final piece is stored too: "a,,b" split at ","
    // gives "a", "" and "b", and an empty s gives one empty piece.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string percent_encode(std::string_view s, std::string_view keep, bool space_as_plus) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // `keep` is consulted before the space rule, so a space listed there stays a space even
        // with space_as_plus. Multi-byte characters are written byte by byte: é becomes %C3%A9.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.~").find(ch) != std::string_view::npos ||
            keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += {'%', HEX[c >> 4], HEX[c & 15]};
        }
    }
    return out;
}

}  // namespace pelmora

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace pelmora {

// Takes the shortest round-trip digits from to_chars in scientific form and then only moves the
// decimal point, so no digit is rounded a second time. Negative zero keeps its sign and gives
// "-0.0".
std::string real_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // [-]d[.ddd]e±XX
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const size_t epos = sci.find('e');
    const int exp = std::stoi(sci.substr(epos + 1));
    std::string digits = sci.substr(0, epos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    if (exp < -4 || exp >= 16) {
        std::string mant = digits.substr(0, 1);
        // A single digit takes no point: "1e-05", but "1.5e-05".
        if (digits.size() > 1) mant += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        return sign + mant + e;
    }
    std::string out;
    if (exp < 0) {
        // 0.00012 has digits "12" and exponent -4, so three zeros go between the point and the
        // digits.
        out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
        // A whole number: 1500 has digits "15" and exponent 3, so two zeros are added before the
        // ".0".
        out = digits +
              std::string(static_cast<size_t>(exp + 1 - static_cast<int>(digits.size())), '0') +
              ".0";
    } else {
        // 123.456 has exponent 2, so the point goes after the third digit.
        out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." +
              digits.substr(static_cast<size_t>(exp + 1));
    }
    return sign + out;
}

}  // namespace pelmora

namespace pelmora {

std::string local_time(const char* format, std::time_t t) {
    std::tm tm{};
    // localtime_r fills the tm above, so threads do not share the static one that localtime
    // returns.
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace pelmora
