#pragma once
// The daily server log: ServerLogs/yyyymmdd.log next to the executable, one line
// "hh:mm:ss - message" + CR LF per call. Safe to share between threads: appends
// are serialised and each line is written whole.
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

    // Appends one line; it is on disk when the call returns. Throws FileError
    // naming the file when it cannot be written (the line is then lost).
    void write(const std::string& message);
    const std::filesystem::path& folder() const { return folder_; }
    // The file that a line written now goes to.
    std::filesystem::path currentFile() const;

  private:
    std::filesystem::path folder_;
    std::mutex mutex_;
};

}  // namespace tms
