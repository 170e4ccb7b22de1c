/*
 * Checks how exact decimals and doubles become text, and text becomes a number, under different
 * separators. The separators are shared by the whole process, so each test that depends on them
 * sets them first, and those that change them end on the Brazilian pair.
 */
#include "base/Regional.h"

#include <gtest/gtest.h>

using namespace tms;

TEST(Regional, MoneyTextBrazilian) {
    setRegionalSettings({',', "."});
    // A Decimal is a whole number and its count of decimal places: {2675, 3} is 2.675. As a double
    // that would lie just below the half and round to 2,67. {49, 4} is 0.0049, under half a cent,
    // so it gives 0,00.
    struct Case {
        Decimal d;
        const char* text;
    } cases[] = {
        {{2675, 3}, "2,68"},  // half away from zero on the exact value
        {{-2675, 3}, "-2,68"}, {{12345, 1}, "1.234,50"},
        {{0, 0}, "0,00"},      {{1234567891, 2}, "12.345.678,91"},
        {{5, 0}, "5,00"},      {{19999999, 7}, "2,00"},
        {{100, 4}, "0,01"},    {{49, 4}, "0,00"},
    };
    for (const auto& c : cases) EXPECT_EQ(moneyText(c.d), c.text);
    EXPECT_EQ(number2n({12345, 1}), "1.234,50");
}

TEST(Regional, MoneyTextWithPointDecimals) {
    setRegionalSettings({'.', ","});
    EXPECT_EQ(moneyText({12345, 1}), "1,234.50");
    EXPECT_EQ(number2n({12345, 1}), "1,234,50");  // "%2.2n" always puts a comma
    EXPECT_EQ(generalNumber(0.5), "0.5");
    // The same call now gives a comma, so the separators are read at each call.
    setRegionalSettings({',', "."});
    EXPECT_EQ(generalNumber(0.5), "0,5");
    EXPECT_EQ(generalNumber(2), "2");
    double d = 0;
    EXPECT_TRUE(parseRegionalDouble("0,3", d));
    EXPECT_DOUBLE_EQ(d, 0.3);
    // The point is the thousands separator here, and it is refused rather than skipped or taken as
    // a decimal point.
    EXPECT_FALSE(parseRegionalDouble("0.3", d));
    EXPECT_FALSE(parseRegionalDouble("abc", d));
}

TEST(Regional, DecimalToDoubleIsNearest) {
    EXPECT_DOUBLE_EQ((Decimal{2675, 3}).toDouble(), 2.675);
    EXPECT_DOUBLE_EQ((Decimal{-15, 1}).toDouble(), -1.5);
}

// A start outside Brazil's format is warned of, with the money text the app will get.
TEST(Regional, NonBrazilianFormatIsWarnedOf) {
    struct Case {
        RegionalSettings settings;
        const char* moneyShown;  // empty: no warning
    } cases[] = {{{',', "."}, ""}, {{'.', ""}, "2405.20"}, {{'.', ","}, "2,405.20"}};
    for (const auto& c : cases) {
        setRegionalSettings(c.settings);
        std::string warning = nonBrazilianFormatWarning();
        // An empty expected text marks the Brazilian format, which must give no warning at all.
        if (!*c.moneyShown) {
            EXPECT_EQ(warning, "");
            continue;
        }
        // Only the sample amount and the locale hint are searched for, so the words around them
        // may change. With no thousands separator the sample is 2405.20.
        EXPECT_NE(warning.find(std::string("valores como ") + c.moneyShown + " em vez de 2.405,20"),
                  std::string::npos)
            << warning;
        EXPECT_NE(warning.find("LC_ALL=pt_BR.UTF-8"), std::string::npos) << warning;
    }
    // Leaves the Brazilian separators for tests that run later in this process.
    setRegionalSettings({',', "."});
}
