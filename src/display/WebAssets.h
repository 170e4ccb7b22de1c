#pragma once
// The files of the kitchen screen's page, built into the executable (src/display/web).
#include <optional>
#include <string_view>

namespace tms {

// The bytes of the file of that name; nothing when there is none.
std::optional<std::string_view> webAsset(std::string_view name);

}  // namespace tms
