#include "base/Platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "base/Errors.h"

namespace tms {

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Closes the descriptor on every path out.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and answers whether the close succeeded (a late write error shows here).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Writes all of data at the descriptor's position (or at offset when given).
std::error_code writeAll(int fd, std::string_view data, std::optional<off_t> offset = {}) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = offset ? ::pwrite(fd, data.data() + done, data.size() - done,
                                      *offset + static_cast<off_t>(done))
                           : ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// The file that a chain of symbolic links ends at (the path itself when it is none).
std::filesystem::path finalTarget(std::filesystem::path p) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        auto next = std::filesystem::read_symlink(p, ec);
        if (ec) return p;  // not a link (or gone): this is the file
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;  // a loop: the open below reports it
}

// Rewrites an existing file in place: space first, so that a full disk fails
// before a byte of the old content is overwritten.
std::error_code rewriteInPlace(const std::filesystem::path& target, std::string_view data) {
    Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return lastError();
    if (!data.empty()) {
        int err = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(data.size()));
        if (err != 0) return {err, std::generic_category()};
    }
    if (auto ec = writeAll(fd.get(), data, off_t{0})) return ec;
    if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0 || ::fdatasync(fd.get()) != 0)
        return lastError();
    if (!fd.close()) return lastError();
    return {};
}

}  // namespace

std::filesystem::path executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path() / "TovakMobileServer";
    return p;
}

std::optional<std::string> ownerWhenRunAsRoot(const std::vector<std::filesystem::path>& paths) {
    if (::geteuid() != 0) return std::nullopt;
    for (const auto& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || st.st_uid == 0) continue;
        // getpwuid's buffer is shared: the _r form keeps this safe on any thread.
        passwd pw{};
        passwd* found = nullptr;
        char buffer[1024];
        if (::getpwuid_r(st.st_uid, &pw, buffer, sizeof buffer, &found) == 0 && found)
            return std::string(found->pw_name);
        return std::to_string(st.st_uid);
    }
    return std::nullopt;
}

std::error_code appendToFile(const std::filesystem::path& file, std::string_view data) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) return lastError();
    if (auto ec = writeAll(fd.get(), data)) return ec;
    if (!fd.close()) return lastError();
    return {};
}

std::error_code flushFile(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) return lastError();
    if (::fdatasync(fd.get()) != 0) return lastError();
    if (!fd.close()) return lastError();
    return {};
}

std::error_code replaceFileContents(const std::filesystem::path& file, std::string_view data) {
    const std::filesystem::path target = finalTarget(file);
    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;

    // The new content goes to a fresh file beside the target, which is renamed over
    // it once complete: a reader sees the old file or the new one, never a mix.
    static std::atomic<unsigned> serial{0};
    auto tmp = target;
    std::string suffix = ".";  // appended piece by piece: GCC 12 -O3 warns on "." + string
    suffix += std::to_string(::getpid());
    suffix += '-';
    suffix += std::to_string(serial++);
    suffix += ".tmp";
    tmp += suffix;
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
        std::error_code ec = lastError();
        // A folder that cannot take a new file may still hold a writable file.
        if (exists &&
            (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted))
            return rewriteInPlace(target, data);
        return ec;
    }
    auto discard = [&](std::error_code ec) {
        fd.reset();
        ::unlink(tmp.c_str());
        return ec;
    };
    if (exists) {
        // Keep who owns the file and its mode. When the owner cannot be kept (the file
        // belongs to someone else), rewriting in place keeps it.
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
            discard({});
            return rewriteInPlace(target, data);
        }
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return discard(lastError());
    }
    if (auto ec = writeAll(fd.get(), data)) return discard(ec);
    if (::fdatasync(fd.get()) != 0) return discard(lastError());
    if (!fd.close()) return discard(lastError());
    if (::rename(tmp.c_str(), target.c_str()) != 0) return discard(lastError());
    // The rename itself reaches the disk with the folder.
    Fd folder(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return {};
}

std::optional<FileStamp> fileStamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// ---- Journal files -------------------------------------------------------------

namespace {
[[noreturn]] void fileFailure(const std::string& what, const std::filesystem::path& path,
                              std::error_code ec) {
    throw FileError(what + " " + path.string() + ": " + ec.message());
}
}  // namespace

AppendOnlyFile::AppendOnlyFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) fileFailure("Não foi possível abrir", path, lastError());
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        auto ec = lastError();
        ::close(fd_);
        fileFailure("Não foi possível abrir", path, ec);
    }
    end_ = reserved_ = static_cast<uint64_t>(st.st_size);
}

AppendOnlyFile::~AppendOnlyFile() {
    if (fd_ < 0) return;
    if (reserved_ > end_ && ::ftruncate(fd_, static_cast<off_t>(end_)) == 0) ::fdatasync(fd_);
    ::close(fd_);
}

void AppendOnlyFile::append(const std::string& bytes) {
    if (end_ + bytes.size() > reserved_) {
        uint64_t upTo = (end_ + bytes.size() + kAhead - 1) / kAhead * kAhead;
        static const std::string zeros(kAhead, '\0');
        for (uint64_t at = reserved_; at < upTo;) {
            auto n = std::min<uint64_t>(upTo - at, zeros.size());
            if (auto ec =
                    writeAll(fd_, std::string_view(zeros).substr(0, n), static_cast<off_t>(at)))
                fileFailure("Não foi possível gravar", path_, ec);
            at += n;
            reserved_ = at;
        }
    }
    if (auto ec = writeAll(fd_, bytes, static_cast<off_t>(end_)))
        fileFailure("Não foi possível gravar", path_, ec);
    end_ += bytes.size();
}

void AppendOnlyFile::sync() {
    if (::fdatasync(fd_) != 0) fileFailure("Não foi possível gravar", path_, lastError());
}

void AppendOnlyFile::truncate() {
    if (::ftruncate(fd_, 0) != 0) fileFailure("Não foi possível esvaziar", path_, lastError());
    end_ = reserved_ = 0;
}

void lowerCurrentThreadPriority() {
    // On Linux the nice value belongs to the thread, not the whole process.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace tms
