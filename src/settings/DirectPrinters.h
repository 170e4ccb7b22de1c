#pragma once
// [IMPRESSORAS_DIRETAS]: thermal printers the server talks to itself, by the name a
// printer is given everywhere else (Impressora1..3, ImpressoraPrevia, ReservaImpressoraN):
// Nome=HOST[:PORTA] (port 9100 when left out; an IPv6 address in brackets) or
// Nome=/dev/usb/lpN. A value that is neither is reported with the other invalid
// settings and never opened (the name then stays a print queue of the spooler).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tms {

class ProfileFile;
struct SettingProblem;

struct PrinterAddress {
    std::string host;    // a host name or an IP address; empty for a device
    int port = 9100;     // 1 to 65535
    std::string device;  // /dev/usb/lpN; empty for a network printer
    bool operator==(const PrinterAddress&) const = default;
};

inline constexpr const char* kDirectPrintersSection = "IMPRESSORAS_DIRETAS";
inline constexpr int kDirectPrinterPort = 9100;

// The address a value names; nothing when it is not one (any other path, a port out
// of range, characters no host name has).
std::optional<PrinterAddress> parsePrinterAddress(std::string_view text);
// The valid address of a printer name (any letter case), nothing when the name is not
// in the section or its value is not valid.
std::optional<PrinterAddress> directPrinter(const ProfileFile& file, const std::string& name);
// The keys of the section whose value is not an address.
std::vector<SettingProblem> directPrinterProblems(const ProfileFile& file);

}  // namespace tms
