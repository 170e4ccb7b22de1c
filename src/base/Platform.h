#pragma once
// The few facts about the running process that differ between systems.
#include <filesystem>

namespace tms {

// Full path of the running executable.
std::filesystem::path executablePath();

}  // namespace tms
