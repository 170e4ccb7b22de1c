/*
 * Maps printer numbers to the queue names held in the settings and finds a queue's backup by
 * searching those same numbers, with printerQueue as the common lookup.
 */
#include "tickets/Printers.h"

#include "base/Text.h"

namespace tms {

std::string printerQueue(const TConfigFile_Restaurante& settings, int number) {
    switch (number) {
        case 1:
            return settings.impressora1();
        case 2:
            return settings.impressora2();
        case 3:
            return settings.impressora3();
        default:
            return "";
    }
}

std::vector<std::string> printerQueues(const TConfigFile_Restaurante& settings) {
    std::vector<std::string> out;
    for (int n = 1; n <= kPrinterCount; ++n) out.push_back(printerQueue(settings, n));
    return out;
}

std::string backupQueueOf(const TConfigFile_Restaurante& settings, const std::string& queue) {
    std::string key = lowerAscii(trim(queue));
    // An unset printer also comes out as an empty key, so without this a blank queue would match
    // it and get its backup.
    if (key.empty()) return "";
    for (int n = 1; n <= kPrinterCount; ++n)
        if (lowerAscii(trim(printerQueue(settings, n))) == key)
            return settings.ReservaImpressora(n);
    return "";
}

}  // namespace tms
