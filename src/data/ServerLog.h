#pragma once
// The daily server log: ServerLogs/yyyymmdd.log next to the executable, one line
// "hh:mm:ss - message" + CR LF per call. Safe to share between threads: appends
// are serialised and each line is written whole.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace tms {

class ServerLog {
  public:
    // folder: where the day files go (created with its parents on first write).
    explicit ServerLog(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // Appends one line; it is on disk when the call returns. Never throws: a line
    // that cannot be written (disk full, folder gone or unwritable) goes to standard
    // error instead, after a note naming the file and the reason. Answers whether
    // the line reached the file.
    bool write(const std::string& message) noexcept;
    // With echo on, every line also goes to standard error (where a service
    // manager's journal collects it); the file log is unchanged. Off by default.
    void setEchoToStderr(bool on) { echo_ = on; }
    bool echoToStderr() const { return echo_; }
    const std::filesystem::path& folder() const { return folder_; }
    // How many lines the calling thread has asked any server log to write so far
    // (written or not): a caller can tell whether what it ran logged anything.
    static uint64_t linesOfThisThread();
    // The file that a line written now goes to.
    std::filesystem::path currentFile() const;

  private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::atomic<bool> echo_{false};
};

}  // namespace tms
