#include "base/Platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/Errors.h"

namespace tms {

std::filesystem::path executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path() / "TovakMobileServer";
    return p;
}

}  // namespace tms

// ---- Journal files (POSIX) ---------------------------------------------------

namespace tms {

namespace {
[[noreturn]] void fileFailure(const std::string& what, const std::filesystem::path& path) {
    throw FileError(what + " " + path.string() + ": " + std::strerror(errno));
}

void writeAll(int fd, const std::string& bytes, const std::filesystem::path& path) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fileFailure("Não foi possível gravar", path);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename stands; only its durability on power loss is weaker
    ::fsync(fd);
    ::close(fd);
}
}  // namespace

AppendOnlyFile::AppendOnlyFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) fileFailure("Não foi possível abrir", path);
}

AppendOnlyFile::~AppendOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

void AppendOnlyFile::append(const std::string& bytes) {
    writeAll(fd_, bytes, path_);
}

void AppendOnlyFile::sync() {
    if (::fdatasync(fd_) != 0) fileFailure("Não foi possível gravar", path_);
}

void AppendOnlyFile::truncate() {
    if (::ftruncate(fd_, 0) != 0) fileFailure("Não foi possível esvaziar", path_);
}

void replaceFileDurably(const std::filesystem::path& path, const std::string& bytes) {
    auto temporary = path;
    temporary += ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fileFailure("Não foi possível criar", temporary);
    try {
        writeAll(fd, bytes, temporary);
        if (::fdatasync(fd) != 0) fileFailure("Não foi possível gravar", temporary);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fileFailure("Não foi possível renomear", path);
    syncFolder(path.parent_path());
}

void lowerCurrentThreadPriority() {
    // On Linux the nice value belongs to the thread, not the whole process.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace tms
