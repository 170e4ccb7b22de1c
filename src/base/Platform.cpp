#include "base/Platform.h"

#include <system_error>

namespace tms {

std::filesystem::path executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path() / "TovakMobileServer";
    return p;
}

}  // namespace tms
