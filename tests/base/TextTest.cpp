/*
 * Pins down the text helpers: conversion between Latin-1 and UTF-8, trimming, ASCII case folding,
 * integer parsing and cutting by characters. The cases share no state and can run in any order.
 * Accented literals count as UTF-8 here, while Latin-1 bytes are spelled as hex escapes.
 */
#include "base/Text.h"

#include <gtest/gtest.h>

using namespace tms;

TEST(Text, Latin1RoundTripAndRefusal) {
    // The escape ends at O, which is no hex digit, so the input is four bytes and C3 alone becomes
    // Ã.
    EXPECT_EQ(latin1ToUtf8("JO\xC3O"), "JOÃO");
    EXPECT_EQ(latin1ToUtf8(""), "");
    EXPECT_EQ(latin1ToUtf8("plain ASCII"), "plain ASCII");
    EXPECT_EQ(latin1ToUtf8("\xC9 \xE0 \xFF"), "É à ÿ");
    EXPECT_EQ(utf8ToLatin1("JOÃO"), std::optional<std::string>("JO\xC3O"));
    EXPECT_FALSE(utf8ToLatin1("caf\xC3"));      // truncated sequence
    EXPECT_FALSE(utf8ToLatin1("€"));            // outside Latin-1
    EXPECT_FALSE(isValidUtf8("\xC0\x80"));      // overlong NUL
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // surrogate
    EXPECT_TRUE(isValidUtf8("ação 😀"));
}

TEST(Text, TrimRemovesBlanksAndControls) {
    EXPECT_EQ(trim(" \t\r\n abc \x01"), "abc");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(upperAscii("jo%_é"), "JO%_é");
}

// ASCII letters only fold; other bytes compare as they are, ordered as std::string orders
// them (unsigned), so sorted lists keep their order.
TEST(Text, ComparisonIgnoringAsciiCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal, less;
    } cases[] = {
        {"CODI_MES", "codi_mes", true, false},
        {"Cozinha", "COZINHA", true, false},
        {"abc", "abcd", false, true},
        {"ABD", "abc", false, false},
        {"é", "É", false, false},
        {"z", "\xC3", false, true},
        {"", "", true, false},
        {"_a", "A", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(lessNoCase(c.a, c.b), c.less) << c.a << " " << c.b;
        // Folding must go to lower case: "_" (5F) sorts before "a" (61) but after "A" (41).
        EXPECT_EQ(lessNoCase(c.a, c.b), lowerAscii(c.a) < lowerAscii(c.b)) << c.a << " " << c.b;
    }
}

TEST(Text, IntegerParsing) {
    struct Case {
        const char* text;
        // An empty optional means refused. Only the second parser takes hex: 0x0BEA is 11*256 +
        // 14*16 + 10 = 3050.
        std::optional<int32_t> strict, profile;
    } cases[] = {
        {"42", 42, 42},       {"-7", -7, -7},         {"+5", 5, 5},
        {"0x0BEA", {}, 3050}, {"abc", {}, {}},        {"", {}, {}},
        {"12 ", {}, {}},      {"2147483648", {}, {}}, {"0xZZ", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseInt32(c.text), c.strict) << c.text;
        EXPECT_EQ(parseIntOrHex(c.text), c.profile) << c.text;
    }
}

TEST(Text, Utf8PrefixCountsCharacters) {
    // Each of these letters takes two bytes, so three characters are six bytes.
    EXPECT_EQ(utf8Prefix("ÁÉÍÓÚ", 3), "ÁÉÍ");
    EXPECT_EQ(utf8Length("ÁÉÍÓÚx"), 6u);
    EXPECT_EQ(utf8Prefix("ab", 5), "ab");
}
