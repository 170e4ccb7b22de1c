#pragma once
// A durable log of records: one file that only grows by appends and is rewritten now
// and then with only what is still live. The ticket journal and the kitchen screens'
// state are each one of these. Each record is
//   magic (4 bytes, the file's own) | type (1) | key (8, little endian) |
//   payload size (4, little endian) | payload | CRC-32 of everything after the magic (4)
// Reading the file back: a record cut short at the end (a crash in an append) and the
// zeros written ahead of the appends are the end of the file, not damage; a damaged
// stretch (stray or flipped bytes, or a record its owner cannot read) is skipped and
// reading resumes at the next whole record, with one log line and a copy of the file as
// found beside it. New records never follow a damaged one or a cut one: the file is
// repaired (its good records alone) before anything is appended.
// Not safe to share between threads by itself: its owner holds one mutex around every
// call, which syncUpTo releases while the disk flushes.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Platform.h"

namespace tms {

class RecordLog {
  public:
    // What tells one log's files from another's.
    struct Format {
        std::string_view magic;  // 4 bytes starting each record
        std::string_view name;   // how log lines name the file: "Diário de pedidos"
    };
    struct Record {
        char type = 0;
        uint64_t key = 0;
        std::string_view payload;
    };
    using Log = std::function<void(const std::string&)>;
    // Takes each whole record read back, in file order; throws (any std::exception)
    // for one it cannot read, which is then skipped as damaged.
    using Apply = std::function<void(const Record&)>;
    // A file in an older format, read: its records encoded in this format, and what
    // was skipped as damaged (stretches, bytes).
    struct Older {
        std::string records;
        size_t damaged = 0, skipped = 0;
    };
    // Reads a file of an older format; nothing when the bytes are not of that format.
    using ReadOlder = std::function<std::optional<Older>(const std::string& bytes)>;

    // Rewriting pays past this many bytes appended since the last rewrite (see
    // worthRewriting).
    static constexpr uint64_t kCompactAfter = 1u << 20;

    // Opens the file (created with its folder when missing) and hands every whole
    // record to `apply` in file order. A file that `older` reads (one holding no record
    // of this format) is converted, every record kept. Damage goes to `log` (may be
    // empty). Throws FileError.
    RecordLog(const std::filesystem::path& path, Format format, const Log& log, const Apply& apply,
              const ReadOlder& older = {});
    RecordLog(const RecordLog&) = delete;
    RecordLog& operator=(const RecordLog&) = delete;

    // The bytes of one record.
    static std::string encode(std::string_view magic, char type, uint64_t key,
                              std::string_view payload);
    std::string encode(char type, uint64_t key, std::string_view payload) const {
        return encode(format_.magic, type, key, payload);
    }

    // Appends records (made by encode): in the system's cache on return, which a crash
    // of the process does not lose; on disk after a syncUpTo. Answers the bytes
    // appended in all up to their end. Throws FileError.
    uint64_t append(const std::string& records);
    // Returns once everything appended up to `upTo` is on disk. One flush serves every
    // append made before it started (callers at the same time share it); `lock`, the
    // owner's, is released while the disk flushes. Throws FileError.
    void syncUpTo(uint64_t upTo, std::unique_lock<std::mutex>& lock);
    // Bytes appended in all (the position to give syncUpTo).
    uint64_t written() const { return written_; }

    // The one rule for when a rewrite pays: more than kCompactAfter bytes appended since
    // the last rewrite and more than twice what the live records (`liveBytes`) take;
    // with nothing live, a quarter of kCompactAfter (the rewrite only empties the file).
    bool worthRewriting(uint64_t liveBytes) const;
    // Puts `records` (the live ones) in place of the file's content, on disk on
    // return, after any flush under way. Throws FileError; the old file then stays
    // whole and appends go on after it.
    void rewrite(const std::string& records, std::unique_lock<std::mutex>& lock);
    // rewrite, with a failure logged instead of thrown; answers whether it was done.
    bool compact(const std::string& records, std::unique_lock<std::mutex>& lock);
    // Empties the file, on disk on return. Throws FileError.
    void clear(std::unique_lock<std::mutex>& lock);

    const std::filesystem::path& file() const { return path_; }

  private:
    // Reads `bytes` record by record into `apply`; answers the good records' bytes and
    // counts the damaged stretches and their bytes.
    std::string scan(const std::string& bytes, const Apply& apply, size_t& damaged,
                     size_t& skipped) const;
    void reportDamage(const std::string& found, size_t damaged, size_t skipped) const;
    void waitForFlush(std::unique_lock<std::mutex>& lock);
    std::error_code replace(const std::string& records, std::unique_lock<std::mutex>& lock);

    std::filesystem::path path_;
    Format format_;
    Log log_;
    std::unique_ptr<AppendOnlyFile> file_;
    uint64_t written_ = 0, durable_ = 0;  // bytes ever appended / known on disk
    uint64_t sinceRewrite_ = 0;           // bytes appended since the file was last rewritten
    bool syncing_ = false;
    std::condition_variable synced_;
};

}  // namespace tms
