#pragma once
// The few facts about the running process and the file calls that differ between
// systems; everything else uses the standard library. All functions are safe to
// call from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tms {

// Full path of the running executable.
std::filesystem::path executablePath();

// When this process runs as the system's administrator (root): the name of the
// user other than root who owns the first of these paths that exists (links
// followed). Otherwise, or when they all belong to root, nothing.
std::optional<std::string> ownerWhenRunAsRoot(const std::vector<std::filesystem::path>& paths);

// Appends data to the file (created with mode 0644 when missing) in one write: in the
// file for every reader on return, on disk once the system writes it back or a
// flushFile. Answers the failure, or no error.
std::error_code appendToFile(const std::filesystem::path& file, std::string_view data);
// Flushes what was written to the file to disk. Answers the failure, or no error.
std::error_code flushFile(const std::filesystem::path& file);

// Replaces the content of the file with data, never leaving a half-written file
// behind: a symlink stays a symlink (its target is written), mode and owner are
// kept, and the new content is on disk before the call returns. A new file gets
// mode 0644. When the file's folder cannot take a new file but the file itself is
// writable, the file is rewritten in place after its space is reserved, so a full
// disk leaves it unchanged. On failure answers the error and leaves the file as it was.
std::error_code replaceFileContents(const std::filesystem::path& file, std::string_view data);

// What identifies one version of a file: a rewrite changes at least one member.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file as it is now (links followed), or nothing when it cannot be read.
std::optional<FileStamp> fileStamp(const std::filesystem::path& file);

// A file that only grows by whole appends, for journals. Not shareable between
// threads without a lock of the caller's (the journal holds one).
class AppendOnlyFile {
  public:
    // Opens (creating it when missing) for appending at its end. Throws FileError
    // naming the path.
    explicit AppendOnlyFile(const std::filesystem::path& path);
    // Cuts the space written ahead (below) off the file.
    ~AppendOnlyFile();
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

    // Appends all bytes (in the page cache on return). Throws FileError. Not to be
    // called by two threads at once.
    void append(const std::string& bytes);
    // Puts the appended bytes on disk. Safe to call while another thread appends.
    void sync();
    // Empties the file. Throws FileError.
    void truncate();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    // Appends go into zeros written ahead of them, kAhead at a time, so that a flush
    // writes the new bytes only and not the file's size as well (a fifth faster
    // here). Until the file is closed, zeros follow its last record.
    static constexpr uint64_t kAhead = 256u << 10;
    uint64_t end_ = 0;       // where the next append goes
    uint64_t reserved_ = 0;  // the file's size: end_ and the zeros after it
};

// Lowers the calling thread's scheduling priority (background work that must not
// slow the answers); does nothing where the system does not allow it.
void lowerCurrentThreadPriority();

}  // namespace tms
