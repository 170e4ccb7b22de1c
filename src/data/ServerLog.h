#pragma once
// The daily server log: ServerLogs/yyyymmdd.log next to the executable, one line
// "hh:mm:ss - message" + CR LF per call (a message of several lines is joined into one). Safe to
// share between threads: appends are serialised and each line is written whole. A thread of its own
// flushes the lines to disk, so a caller never waits for the disk (one flush serves every line
// written before it starts).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tms {

class ServerLog {
  public:
    // folder: where the day files go (created with its parents on first write).
    explicit ServerLog(std::filesystem::path folder);
    // Flushes what is written, then returns.
    ~ServerLog();
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // Appends one line; it is in the file when the call returns, and on disk moments
    // later (the flush thread's next turn). Never throws: a line
    // that cannot be written (disk full, folder gone or unwritable) goes to standard
    // error instead, after a note naming the file and the reason. Answers whether
    // the line reached the file.
    bool write(const std::string& message) noexcept;
    // A line about the server's own state that a thread happens to notice (the
    // database lost): written as write does, not counted as the thread's own line.
    bool writeState(const std::string& message) noexcept;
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
    // Removes the day files (yyyymmdd.log) of days more than `days` before today and
    // answers their names, oldest first. Other files of the folder are left alone.
    std::vector<std::string> removeOlderThan(int days);

  private:
    void flushWhenWritten();

    std::filesystem::path folder_;
    std::mutex mutex_;
    std::atomic<bool> echo_{false};
    std::condition_variable written_;
    std::filesystem::path unflushed_;  // the day file with lines not yet flushed, or none
    bool closing_ = false;
    std::thread flusher_;
};

}  // namespace tms
