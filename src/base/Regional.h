#pragma once
// The machine's regional settings, captured once at start, and the number and
// money texts built from them.
#include <cstdint>
#include <string>

namespace tms {

struct RegionalSettings {
    char decimalSeparator = '.';
    std::string thousandsSeparator;  // may be empty
};

// Reads LC_NUMERIC of the environment (setlocale "") once; later calls change
// nothing. Leaves the C library's numeric locale at "C" so that number texts of
// the protocol and the database never depend on it.
void captureRegionalSettings();
// For tests: use these separators from now on.
void setRegionalSettings(const RegionalSettings& r);
const RegionalSettings& regional();

// An exact decimal: value × 10^-scale (scale = places after the point).
struct Decimal {
    int64_t value = 0;
    int scale = 0;
    double toDouble() const;
    static Decimal fromDouble(double d, int scale);
};

// ",#0.00": thousands grouped, two decimals, halves rounded away from zero,
// with the regional separators.
std::string moneyText(const Decimal& d);
// "%2.2n": like moneyText but the decimal separator is always a comma.
std::string number2n(const Decimal& d);
// Shortest general form of a double with the regional decimal separator
// (2, 0,5, 1234,567).
std::string generalNumber(double v);
// Regional text to double; false when it is not a number in that form.
bool parseRegionalDouble(const std::string& text, double& out);

// When the regional settings in force are not Brazil's (decimal comma, thousands
// point): a warning in Portuguese naming the money format the app will get and how to
// start with the Brazilian one. Nothing when they are.
std::string nonBrazilianFormatWarning();

}  // namespace tms
