/*
 * Turns the text of a directly driven printer's setting into a device path or a host and port, and
 * lists the settings that cannot be turned into either. parsePrinterAddress does the deciding:
 * both the lookup of one printer and the problem list go through it, so a value reported as a
 * problem is also one the lookup refuses. Nothing here opens a printer or keeps state; each call
 * reads the ProfileFile it is given.
 */
#include "settings/DirectPrinters.h"

#include <algorithm>
#include <cctype>

#include "base/Text.h"
#include "settings/ConfigIni.h"
#include "settings/SettingRules.h"

namespace tms {

namespace {
bool hostName(std::string_view h) {
    if (h.empty() || h.size() > 253 || h.front() == '-' || h.front() == '.' || h.back() == '-')
        return false;
    return std::all_of(h.begin(), h.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
}

bool ipv6(std::string_view h) {
    return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
}

std::optional<int> port(std::string_view p) {
    if (p.empty() || p.size() > 5 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // At most five digits reach this point, so stoi sees 99999 at worst and cannot throw; the
    // range check then refuses 0 and 65536 to 99999.
    int n = std::stoi(std::string(p));
    if (n < 1 || n > 65535) return std::nullopt;
    return n;
}
}  // namespace

std::optional<PrinterAddress> parsePrinterAddress(std::string_view text) {
    text = trimView(text);
    constexpr std::string_view kUsb = "/dev/usb/lp";
    if (text.substr(0, kUsb.size()) == kUsb) {
        // One to three digits must follow the prefix, so "/dev/usb/lp0" passes while "/dev/usb/lp"
        // and "/dev/usb/lp0/x" do not.
        auto n = text.substr(kUsb.size());
        if (n.empty() || n.size() > 3 ||
            !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return PrinterAddress{"", kDirectPrinterPort, std::string(text)};
    }
    PrinterAddress a;
    std::string_view host = text, rest;
    // Brackets separate an IPv6 address's own colons from the port's: "[::1]:9101" gives host
    // "::1" and rest ":9101". Without them the first colon splits the text, so "fe80::1" leaves
    // ":1" as the port and is refused.
    if (text.substr(0, 1) == "[") {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!ipv6(host) || (!rest.empty() && rest.front() != ':')) return std::nullopt;
    } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        rest = text.substr(colon);
        if (!hostName(host)) return std::nullopt;
    } else if (!hostName(host)) {
        return std::nullopt;
    }
    // A non-empty rest begins with ':' on both paths. A colon with nothing after it is refused
    // rather than given the default port.
    if (!rest.empty()) {
        auto p = port(rest.substr(1));
        if (!p) return std::nullopt;
        a.port = *p;
    }
    a.host = std::string(host);
    return a;
}

std::optional<PrinterAddress> directPrinter(const ProfileFile& file, const std::string& name) {
    if (trimView(name).empty()) return std::nullopt;
    auto text = file.readString(kDirectPrintersSection, trim(name));
    if (!text) return std::nullopt;
    return parsePrinterAddress(*text);
}

std::vector<SettingProblem> directPrinterProblems(const ProfileFile& file) {
    std::vector<SettingProblem> out;
    for (const auto& [key, value] : file.readSection(kDirectPrintersSection)) {
        if (parsePrinterAddress(value)) continue;
        // There is no rule for these keys, as they are printer names, so the problem carries its
        // own section, key and expected text. An empty value is reported too.
        out.push_back({nullptr, value, "nenhum (a impressora não é usada diretamente)",
                       kDirectPrintersSection, key,
                       "um endereço HOST[:PORTA] (porta de 1 a 65535) nem /dev/usb/lpN"});
    }
    return out;
}

}  // namespace tms
