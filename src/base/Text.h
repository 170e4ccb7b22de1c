#pragma once
// Text helpers: UTF-8 inside the program, Latin-1 where files or the database need it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tms {

bool isValidUtf8(std::string_view s);
// Bytes of the UTF-8 character that starts at s[i]; 0 when it is not one.
size_t utf8CharBytes(std::string_view s, size_t i);
// Every byte is one Latin-1 character.
std::string latin1ToUtf8(std::string_view s);
// Empty optional when the text holds a character outside Latin-1 (or invalid UTF-8).
std::optional<std::string> utf8ToLatin1(std::string_view s);

// Removes blanks and control characters (code <= 32) from both ends, as the
// management program's Trim does.
std::string trim(std::string_view s);
std::string_view trimView(std::string_view s);
// The text on one line: each line trimmed, the empty ones dropped, the rest joined by
// one space (a multi-line message as one log or status line).
std::string joinLines(std::string_view s);
// ASCII letter case only; other bytes unchanged.
std::string upperAscii(std::string_view s);
// The value of one hexadecimal digit (either case), or -1.
int hexDigit(char c);
std::string lowerAscii(std::string_view s);
bool equalsNoCase(std::string_view a, std::string_view b);
bool lessNoCase(std::string_view a, std::string_view b);

// Strict decimal integer (optional sign, digits only, 32-bit range).
std::optional<int32_t> parseInt32(std::string_view s);
// As the profile functions read integers: decimal, or hexadecimal after "0x".
std::optional<int32_t> parseIntOrHex(std::string_view s);

// Number of characters (code points) of UTF-8 text.
size_t utf8Length(std::string_view s);
// The first n characters of UTF-8 text.
std::string utf8Prefix(std::string_view s, size_t n);

}  // namespace tms
