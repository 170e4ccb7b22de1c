#pragma once
// The printers of the settings by number: the one place where the numbers 1 to
// kPrinterCount and their settings are spelled out. Read afresh at every call.
#include <string>
#include <vector>

#include "settings/ConfigIni.h"

namespace tms {

inline constexpr int kPrinterCount = 3;

// The queue of printer number `number` (ImpressoraN), "" when unset or no such number.
std::string printerQueue(const TConfigFile_Restaurante& settings, int number);
// The queues of the numbers 1 to kPrinterCount in order, "" where unset.
std::vector<std::string> printerQueues(const TConfigFile_Restaurante& settings);
// The backup queue of a queue (ReservaImpressoraN of the printer number whose queue it
// is, without regard to case or blanks around), "" for none.
std::string backupQueueOf(const TConfigFile_Restaurante& settings, const std::string& queue);

}  // namespace tms
