/*
 * Writes and reads back a file of checksummed records, repairing it at opening so that appends
 * follow good bytes only. Opening loads the whole file, scan hands each whole record to the
 * owner's callback, and the good bytes replace the file when anything was left out. After that
 * append moves written_ forward, syncUpTo brings durable_ up behind it, and sinceRewrite_ tells
 * when a rewrite pays. A rewrite or clear does not reset the first two, so a target that a caller
 * holds keeps its meaning.
 */
#include "tickets/RecordLog.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "base/Errors.h"

namespace tms {

namespace {

// The header is 4 + 1 + 8 + 4 = 17 bytes, so a record with an empty payload takes 21.
constexpr size_t kMagicSize = 4, kHeader = kMagicSize + 1 + 8 + 4, kTrailer = 4;
constexpr uint32_t kMaxPayload = 16u << 20;

uint32_t checksum(const char* data, size_t size) {
    return static_cast<uint32_t>(::crc32(
        ::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

void putLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint64_t getLE(const char* p, int bytes) {
    uint64_t v = 0;
    // Starts at the highest byte: 02 01 00 00 reads as 0x0102. The cast keeps a byte such as 0xFF
    // from being sign-extended over the others.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// A whole record at `at` with a good checksum: its size, else 0.
size_t wholeRecordAt(const std::string& bytes, size_t at, std::string_view magic) {
    if (at + kHeader + kTrailer > bytes.size()) return 0;
    const char* p = bytes.data() + at;
    if (std::string_view(p, kMagicSize) != magic) return 0;
    // The size field sits after magic, type and key, at 4 + 1 + 8 = 13. It is unproven until the
    // checksum agrees, so it is bounded before it is used to find the trailer.
    auto size = static_cast<uint32_t>(getLE(p + 13, 4));
    if (size > kMaxPayload || at + kHeader + size + kTrailer > bytes.size()) return 0;
    if (checksum(p + kMagicSize, kHeader - kMagicSize + size) !=
        static_cast<uint32_t>(getLE(p + kHeader + size, 4)))
        return 0;
    return kHeader + size + kTrailer;
}

std::string localStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

}  // namespace

std::string RecordLog::encode(std::string_view magic, char type, uint64_t key,
                              std::string_view payload) {
    std::string r(magic);
    r.reserve(kHeader + payload.size() + kTrailer);
    r.push_back(type);
    putLE(r, key, 8);
    putLE(r, payload.size(), 4);
    r += payload;
    putLE(r, checksum(r.data() + kMagicSize, r.size() - kMagicSize), 4);
    return r;
}

RecordLog::RecordLog(const std::filesystem::path& path, Format format, const Log& log,
                     const Apply& apply, const ReadOlder& older)
    : path_(path), format_(format), log_(log) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec)
        throw FileError("Não foi possível criar " + path_.parent_path().string() + ": " +
                        ec.message());
    std::string found;
    if (std::filesystem::exists(path_)) {
        std::ifstream in(path_, std::ios::binary);
        found.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t damaged = 0, skipped = 0;
    std::optional<Older> converted;
    // An older format is tried only when the magic occurs nowhere, so a damaged file of this
    // format still goes through scan.
    if (older && !found.empty() && found.find(format_.magic) == std::string::npos)
        converted = older(found);
    if (converted) {
        damaged = converted->damaged;
        skipped = converted->skipped;
    }
    const std::string& bytes = converted ? converted->records : found;
    std::string good = scan(bytes, apply, damaged, skipped);
    // Goes before the replacement below: in the other order, a process stopped between the two
    // would leave no copy of the damaged bytes.
    if (damaged > 0) reportDamage(found, damaged, skipped);
    // A cut record, zeros written ahead, damage or an older format: the good records
    // alone go on.
    if (converted || good.size() != found.size()) {
        if (auto ec = replaceFileContents(path_, good))
            throw FileError("Não foi possível gravar " + path_.string() + ": " + ec.message());
    }
    file_ = std::make_unique<AppendOnlyFile>(path_);
    written_ = durable_ = sinceRewrite_ = good.size();
}

std::string RecordLog::scan(const std::string& bytes, const Apply& apply, size_t& damaged,
                            size_t& skipped) const {
    std::string good;
    for (size_t at = 0; at < bytes.size();) {
        size_t size = wholeRecordAt(bytes, at, format_.magic);
        if (size == 0) {
            // Not a whole record here: resume at the next one's start. Nothing whole
            // after it is the end of the file: zeros written ahead, or the last record
            // cut short by a crash.
            size_t next = at;
            // The search starts one byte past the failure and passes over magics that begin no
            // whole record. With 5 stray bytes after a 21-byte record it resumes at 26 and counts
            // one stretch of 5 bytes.
            do next = bytes.find(format_.magic, next + 1);
            while (next != std::string::npos && wholeRecordAt(bytes, next, format_.magic) == 0);
            if (next == std::string::npos) {
                bool cutShort = bytes.compare(at, kMagicSize, format_.magic) == 0 ||
                                std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                            bytes.end(), [](char c) { return c == 0; });
                if (!cutShort) {
                    ++damaged;
                    skipped += bytes.size() - at;
                }
                break;
            }
            ++damaged;
            skipped += next - at;
            at = next;
            continue;
        }
        const char* p = bytes.data() + at;
        try {
            // The payload is a view into bytes, so the callback must copy what it keeps. The
            // record joins good only afterwards, so one that makes the callback throw is left out
            // of the repaired file.
            apply({p[kMagicSize], getLE(p + kMagicSize + 1, 8),
                   std::string_view(p + kHeader, size - kHeader - kTrailer)});
            good.append(p, size);
        } catch (const std::exception&) {
            // a whole record that this program cannot read: skipped, not fatal
            ++damaged;
            skipped += size;
        }
        at += size;
    }
    return good;
}

void RecordLog::reportDamage(const std::string& found, size_t damaged, size_t skipped) const {
    // The damaged file is kept as found, for whoever looks into it.
    std::filesystem::path copy = path_;
    copy += "." + localStamp() + ".danificado";
    std::error_code ec = replaceFileContents(copy, found);
    if (log_)
        log_(std::string(format_.name) + " danificado: " + std::to_string(damaged) +
             " trecho(s) ilegível(is), " + std::to_string(skipped) +
             " bytes ignorados; os pedidos legíveis seguem. Cópia do arquivo: " +
             (ec ? "não gravada (" + ec.message() + ")" : copy.string()));
}

uint64_t RecordLog::append(const std::string& records) {
    file_->append(records);
    written_ += records.size();
    sinceRewrite_ += records.size();
    return written_;
}

// The target must be a position that append has answered: past written_ the loop would not end. If
// appends end at 100 and 150 before a flush starts, upTo is 150 and serves both callers; had it
// been taken at 100, the second would go round again.
void RecordLog::syncUpTo(uint64_t target, std::unique_lock<std::mutex>& lock) {
    // One flush serves every append made before it started (group commit).
    while (durable_ < target) {
        if (syncing_) {
            synced_.wait(lock);
            continue;
        }
        syncing_ = true;
        uint64_t upTo = written_;
        lock.unlock();
        try {
            file_->sync();
        } catch (...) {
            // Waiters are woken on failure too: durable_ has not moved, so one of them tries the
            // flush itself instead of sleeping on.
            lock.lock();
            syncing_ = false;
            synced_.notify_all();
            throw;
        }
        lock.lock();
        syncing_ = false;
        durable_ = std::max(durable_, upTo);
        synced_.notify_all();
    }
}

// A flush uses file_ with the lock released, so the file must not be closed or emptied until
// syncing_ is false.
void RecordLog::waitForFlush(std::unique_lock<std::mutex>& lock) {
    synced_.wait(lock, [this] { return !syncing_; });
}

bool RecordLog::worthRewriting(uint64_t liveBytes) const {
    // The quarter is 262144 bytes. With 100000 live bytes the first limit below governs, 1048576;
    // with 600000 the second does, 1200000.
    if (liveBytes == 0) return sinceRewrite_ > kCompactAfter / 4;
    return sinceRewrite_ > kCompactAfter && sinceRewrite_ > 2 * liveBytes;
}

std::error_code RecordLog::replace(const std::string& records, std::unique_lock<std::mutex>& lock) {
    waitForFlush(lock);
    file_.reset();  // the space written ahead is cut off
    std::error_code ec = replaceFileContents(path_, records);
    // On failure the old file is whole and stays: appends go on after its records.
    file_ = std::make_unique<AppendOnlyFile>(path_);
    if (!ec) {
        // The new file is on disk with every live record.
        durable_ = written_;
        sinceRewrite_ = 0;
    }
    return ec;
}

void RecordLog::rewrite(const std::string& records, std::unique_lock<std::mutex>& lock) {
    if (auto ec = replace(records, lock))
        throw FileError("Não foi possível gravar " + path_.string() + ": " + ec.message());
}

// After a failure sinceRewrite_ keeps its count, so the next check can ask for a rewrite again.
bool RecordLog::compact(const std::string& records, std::unique_lock<std::mutex>& lock) {
    auto ec = replace(records, lock);
    if (ec && log_) log_("Não foi possível compactar " + path_.string() + ": " + ec.message());
    return !ec;
}

void RecordLog::clear(std::unique_lock<std::mutex>& lock) {
    waitForFlush(lock);
    file_->truncate();
    file_->sync();
    sinceRewrite_ = 0;
    // written_ is not set back to zero, as positions already given out must stay reachable; with
    // the content gone, nothing is left to flush.
    durable_ = written_;
}

}  // namespace tms
