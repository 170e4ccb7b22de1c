/*
 * Turns exact decimals and doubles into text with the machine's separators, and reads such text
 * back. The formatters and the parser share one process-wide settings object, filled from the
 * environment at most once or replaced outright; it has no lock, so it has to be set before other
 * threads use it. Until then a decimal point and no grouping apply. Money is rounded in integer
 * arithmetic, and doubles go through charconv, which ignores the C locale.
 */
#include "base/Regional.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tms {

namespace {
// Wide enough for any DECIMAL(18,n) times 100.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

RegionalSettings g_regional;
std::once_flag g_once;

std::string grouped(std::string digits, const std::string& sep) {
    if (sep.empty()) return digits;
    std::string out;
    // The first group takes the digits left over by three, or a full three when none are: 1234567
    // starts with 1, 123456 with 123, so a separator never comes first.
    size_t first = digits.size() % 3;
    if (first == 0) first = 3;
    out = digits.substr(0, first);
    for (size_t i = first; i < digits.size(); i += 3) out += sep + digits.substr(i, 3);
    return out;
}

std::string fixed2(const Decimal& d, char decimalSep, const std::string& thousandsSep) {
    // Round to two places, halves away from zero, on the exact value.
    Wide v = d.value;
    int scale = d.scale;
    while (scale < 2) {
        v *= 10;
        ++scale;
    }
    if (scale > 2) {
        Wide div = 1;
        for (int i = 2; i < scale; ++i) div *= 10;
        // Division cuts towards zero and the remainder keeps the sign, so its magnitude decides
        // and q moves away from zero: 2675 at scale 3 gives q 267, r 5, then 268; -2675 gives
        // -268.
        Wide q = v / div, r = v % div;
        if (2 * (r < 0 ? -r : r) >= div) q += (v < 0 ? -1 : 1);
        v = q;
    }
    // The sign is taken after rounding, so -4 at scale 3 becomes 0 and prints without a minus.
    bool neg = v < 0;
    UWide a = static_cast<UWide>(neg ? -v : v);
    unsigned cents = static_cast<unsigned>(a % 100);
    a /= 100;
    std::string intDigits;
    // Runs at least once, so 5 cents still gets a 0 before the separator.
    do {
        intDigits.insert(intDigits.begin(), static_cast<char>('0' + static_cast<int>(a % 10)));
        a /= 10;
    } while (a);
    char c[4] = {decimalSep, static_cast<char>('0' + cents / 10),
                 static_cast<char>('0' + cents % 10), 0};
    // Built by appends: GCC 12 at -O3 sees a false overlap in "-" + std::string.
    std::string out = neg ? "-" : "";
    out += grouped(intDigits, thousandsSep);
    return out += c;
}
}  // namespace

void captureRegionalSettings() {
    std::call_once(g_once, [] {
        if (std::setlocale(LC_NUMERIC, "")) {
            // Both separators are copied out before the next setlocale call, which may overwrite
            // what lc points to.
            const std::lconv* lc = std::localeconv();
            if (lc->decimal_point && lc->decimal_point[0])
                g_regional.decimalSeparator = lc->decimal_point[0];
            g_regional.thousandsSeparator = lc->thousands_sep ? lc->thousands_sep : "";
        }
        std::setlocale(LC_NUMERIC, "C");
    });
}

std::string nonBrazilianFormatWarning() {
    const RegionalSettings& r = regional();
    if (r.decimalSeparator == ',' && r.thousandsSeparator == ".") return {};
    return "Aviso: o formato regional em vigor não é o brasileiro; o aplicativo receberá "
           "valores como " +
           moneyText(Decimal{240520, 2}) +
           " em vez de 2.405,20. Para o formato brasileiro, inicie o servidor com "
           "LC_ALL=pt_BR.UTF-8 (o locale pt_BR.UTF-8 precisa estar instalado).";
}

void setRegionalSettings(const RegionalSettings& r) {
    g_regional = r;
}
const RegionalSettings& regional() {
    return g_regional;
}

double Decimal::toDouble() const {
    // Through the exact decimal text, so 2.675 stays the double nearest to 2.675.
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (scale > 0) {
        // Zeros in front leave one digit before the point: value 5 at scale 2 becomes 005, then
        // 0.05.
        if (digits.size() <= static_cast<size_t>(scale))
            digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
        size_t point = digits.size() - static_cast<size_t>(scale);
        digits = digits.substr(0, point) + '.' + digits.substr(point);
    }
    double d = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), d);
    return value < 0 ? -d : d;
}

Decimal Decimal::fromDouble(double d, int scale) {
    double p = std::pow(10.0, scale);
    return Decimal{static_cast<int64_t>(std::llround(d * p)), scale};
}

std::string moneyText(const Decimal& d) {
    return fixed2(d, g_regional.decimalSeparator, g_regional.thousandsSeparator);
}

std::string number2n(const Decimal& d) {
    return fixed2(d, ',', g_regional.thousandsSeparator);
}

std::string generalNumber(double v) {
    char buf[64];
    // Fifteen significant digits hide binary noise: 0.1 + 0.2 gives 0.3. Large values take the
    // exponent form, 1e15 as 1e+15.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    std::string s(buf, r.ptr);
    for (char& c : s)
        if (c == '.') c = g_regional.decimalSeparator;
    return s;
}

bool parseRegionalDouble(const std::string& text, double& out) {
    std::string s;
    for (char c : text) {
        if (c == g_regional.decimalSeparator)
            s.push_back('.');
        else if (c == '.' || c == ' ' || c == '\t')
            return false;  // another separator than the regional one
        else
            s.push_back(c);
    }
    if (s.empty()) return false;
    if (s.front() == '+') s.erase(0, 1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be consumed, so 12abc fails although out already holds 12; isfinite
    // turns away inf and nan, which from_chars accepts.
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(out);
}

}  // namespace tms
