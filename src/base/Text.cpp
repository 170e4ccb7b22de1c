/*
 * Converts and checks text byte by byte, independent of the C locale. One strict decoder underlies
 * UTF-8 validation and the conversion to Latin-1, while trimming, case folding and number parsing
 * treat only ASCII specially. Bad input is reported through the return value, not by an exception.
 * No state is kept between calls. Counting and cutting characters go by lead bytes alone, so they
 * expect text that is already valid.
 */
#include "base/Text.h"

#include <algorithm>
#include <charconv>

namespace tms {

namespace {
// Length of the UTF-8 sequence starting at s[i], 0 when invalid; fills the code point.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
    // i must be below s.size(). The lead byte gives the length and its low bits start the code
    // point; each further byte adds six bits: C3 A3 gives 3, then 3 * 64 + 35 = 227, which is ã.
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must reach, so
    // it is refused.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}
}  // namespace

size_t utf8CharBytes(std::string_view s, size_t i) {
    uint32_t cp;
    return decodeUtf8(s, i, cp);
}

bool isValidUtf8(std::string_view s) {
    uint32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decodeUtf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string latin1ToUtf8(std::string_view s) {
    // Most texts are ASCII throughout: their bytes stand as they are.
    auto ascii = std::find_if(s.begin(), s.end(),
                              [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    std::string out(s.begin(), ascii);
    if (ascii == s.end()) return out;
    out.reserve(s.size() + s.size() / 8);
    for (auto it = ascii; it != s.end(); ++it) {
        auto c = static_cast<unsigned char>(*it);
        if (c < 0x80) {
            out += *it;
        } else {
            // The top two bits go into the lead byte and the low six into the second: E3 becomes
            // C3 A3.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<std::string> utf8ToLatin1(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    uint32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decodeUtf8(s, i, cp);
        if (n == 0 || cp > 0xFF) return std::nullopt;
        out.push_back(static_cast<char>(cp));
        i += n;
    }
    return out;
}

// The result points into the caller's characters and must not outlive them; text of blanks alone
// gives an empty view.
std::string_view trimView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

std::string trim(std::string_view s) {
    return std::string(trimView(s));
}

std::string joinLines(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        // CR and LF each end a line, so CR LF leaves an empty one between them, which is dropped
        // below.
        size_t end = s.find_first_of("\r\n");
        std::string_view line = trimView(s.substr(0, end));
        if (!line.empty()) {
            if (!out.empty()) out += ' ';
            out += line;
        }
        if (end == std::string_view::npos) break;
        s.remove_prefix(end + 1);
    }
    return out;
}

std::string upperAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

std::string lowerAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

namespace {
// As lowerAscii, one byte, as unsigned (the order of std::string's comparison).
unsigned char lowerByte(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}
}  // namespace

// Without copies: result columns are looked up by name many times per call.
bool equalsNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many bytes from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerByte(x) == lowerByte(y);
           });
}

// Folds case as equalsNoCase does, so two names of which neither is less are equal there too.
bool lessNoCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lowerByte(x) < lowerByte(y); });
}

std::optional<int32_t> parseInt32(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view digits = s;
    // from_chars takes a minus but no plus, so a leading plus is removed first.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    int32_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // 2147483648 fails by range, and 12a because parsing stops before the end.
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::optional<int32_t> parseIntOrHex(std::string_view s) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        // Read as unsigned so that all 32 bits fit: 0xFFFFFFFF becomes -1, while 0x100000000 is
        // out of range and gives nothing.
        uint32_t v = 0;
        auto body = s.substr(2);
        auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, 16);
        if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
        return static_cast<int32_t>(v);
    }
    return parseInt32(s);
}

size_t utf8Length(std::string_view s) {
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string utf8Prefix(std::string_view s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Cuts only in front of a lead byte, so no character is split: for São and n = 2, the
            // o at byte 3 finds count at 2 and the first three bytes are returned.
            if (count == n) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace tms
