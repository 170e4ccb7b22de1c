#include "data/ServerLog.h"

#include <cstdio>

#include "base/DateTime.h"
#include "base/Platform.h"

namespace tms {

namespace {
// One call per line, so lines of other writers of standard error never cut it.
void toStderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

thread_local uint64_t tLinesOfThisThread = 0;
}  // namespace

uint64_t ServerLog::linesOfThisThread() {
    return tLinesOfThisThread;
}

std::filesystem::path ServerLog::currentFile() const {
    return folder_ / (formatDateTime(DateTime::now(), "yyyymmdd") + ".log");
}

bool ServerLog::write(const std::string& message) noexcept {
    ++tLinesOfThisThread;
    try {
        std::lock_guard lock(mutex_);
        DateTime now = DateTime::now();
        auto file = folder_ / (formatDateTime(now, "yyyymmdd") + ".log");
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);  // a failure shows at the append

        // The machine's character set is UTF-8, so the program's text goes out as it is.
        std::string line = formatDateTime(now, "hh:nn:ss") + " - " + message;
        ec = appendToFileDurably(file, line + "\r\n");
        if (ec)
            toStderr("Não foi possível gravar o log do servidor \"" + file.string() +
                     "\": " + ec.message() + "\n" + line + "\n");
        else if (echo_)
            toStderr(line + "\n");
        return !ec;
    } catch (...) {
        // Out of memory while building the line: nothing more can be done, and the
        // caller's answer must not change.
        return false;
    }
}

}  // namespace tms
