#include "data/ServerLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/DateTime.h"
#include "base/Platform.h"
#include "base/Text.h"

namespace tms {

namespace {
// One call per line, so lines of other writers of standard error never cut it.
void toStderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

thread_local uint64_t tLinesOfThisThread = 0;
}  // namespace

ServerLog::ServerLog(std::filesystem::path folder) : folder_(std::move(folder)) {
    flusher_ = std::thread([this] { flushWhenWritten(); });
}

ServerLog::~ServerLog() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    written_.notify_all();
    flusher_.join();
}

void ServerLog::flushWhenWritten() {
    std::unique_lock lock(mutex_);
    for (;;) {
        written_.wait(lock, [this] { return closing_ || !unflushed_.empty(); });
        if (unflushed_.empty()) return;  // closing, and everything is flushed
        std::filesystem::path file = std::exchange(unflushed_, {});
        lock.unlock();
        if (auto ec = flushFile(file))
            toStderr("Não foi possível gravar o log do servidor \"" + file.string() +
                     "\": " + ec.message() + "\n");
        lock.lock();
    }
}

uint64_t ServerLog::linesOfThisThread() {
    return tLinesOfThisThread;
}

std::filesystem::path ServerLog::currentFile() const {
    return folder_ / (formatDateTime(DateTime::now(), "yyyymmdd") + ".log");
}

std::vector<std::string> ServerLog::removeOlderThan(int days) {
    namespace c = std::chrono;
    DateTimeParts today = DateTime::now().parts();
    c::year_month_day first{c::sys_days{c::year{today.year} / today.month / today.day} -
                            c::days{days}};
    char oldest[32];  // the first day kept
    std::snprintf(oldest, sizeof oldest, "%04d%02u%02u.log", static_cast<int>(first.year()),
                  static_cast<unsigned>(first.month()), static_cast<unsigned>(first.day()));
    std::vector<std::string> removed;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
        std::string name = e.path().filename().string();
        bool dayFile = name.size() == 12 && name.ends_with(".log") &&
                       std::all_of(name.begin(), name.begin() + 8,
                                   [](char c) { return c >= '0' && c <= '9'; });
        if (dayFile && name < oldest && std::filesystem::remove(e.path(), ec))
            removed.push_back(name);
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

bool ServerLog::writeState(const std::string& message) noexcept {
    bool written = write(message);
    --tLinesOfThisThread;
    return written;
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
        // A line break would leave a line without its time: one line whatever it holds.
        std::string line =
            formatDateTime(now, "hh:nn:ss") + " - " +
            (message.find_first_of("\r\n") == std::string::npos ? message : joinLines(message));
        ec = appendToFile(file, line + "\r\n");
        if (!ec && unflushed_ != file) {
            // A new day's file: the last lines of the day before are flushed too.
            if (!unflushed_.empty()) flushFile(unflushed_);
            unflushed_ = file;
            written_.notify_one();
        }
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
