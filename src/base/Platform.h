#pragma once
// The few facts about the running process that differ between systems.
#include <filesystem>
#include <string>

namespace tms {

// Full path of the running executable.
std::filesystem::path executablePath();

// Lowers the calling thread's scheduling priority (background work that must not
// slow the answers); does nothing where the system does not allow it.
void lowerCurrentThreadPriority();

}  // namespace tms

namespace tms {

// A file that only grows by whole appends, for journals. Not shareable between
// threads without a lock of the caller's (the journal holds one).
class AppendOnlyFile {
  public:
    // Opens (creating it when missing) for appending. Throws FileError naming the path.
    explicit AppendOnlyFile(const std::filesystem::path& path);
    ~AppendOnlyFile();
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

    // Appends all bytes (in the page cache on return). Throws FileError.
    void append(const std::string& bytes);
    // Puts the appended bytes on disk. Safe to call while another thread appends.
    void sync();
    // Empties the file. Throws FileError.
    void truncate();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Replaces the file with these bytes so that after a crash it holds either the old
// or the new content (a temporary file, synced, renamed over it, the folder synced).
void replaceFileDurably(const std::filesystem::path& path, const std::string& bytes);

// Lowers the calling thread's scheduling priority (background work that must not
// slow the answers); does nothing where the system does not allow it.
void lowerCurrentThreadPriority();

}  // namespace tms
