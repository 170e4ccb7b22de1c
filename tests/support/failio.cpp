// Loaded with LD_PRELOAD into the server under test: the writes or the disk flushes of
// the files whose path contains TMS_FAIL_IO_PATH fail while the file TMS_FAIL_IO_WHEN
// exists, as on a full disk (TMS_FAIL_IO=write: ENOSPC) or a failing one
// (TMS_FAIL_IO=sync: EIO on the flush). Everything else goes through untouched.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bool failing(int fd, const char* kind) {
    const char* mode = std::getenv("TMS_FAIL_IO");
    const char* path = std::getenv("TMS_FAIL_IO_PATH");
    const char* when = std::getenv("TMS_FAIL_IO_WHEN");
    if (!mode || !path || !when || std::strcmp(mode, kind) != 0 || access(when, F_OK) != 0)
        return false;
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strstr(target, path) != nullptr;
}
}  // namespace

#define NEXT(name) (reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name)))

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
    if (failing(fd, "write")) {
        errno = ENOSPC;
        return -1;
    }
    return NEXT(write)(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (failing(fd, "write")) {
        errno = ENOSPC;
        return -1;
    }
    return NEXT(pwrite)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    if (failing(fd, "write")) {
        errno = ENOSPC;
        return -1;
    }
    return NEXT(pwrite64)(fd, buf, count, offset);
}

int fdatasync(int fd) {
    if (failing(fd, "sync")) {
        errno = EIO;
        return -1;
    }
    return NEXT(fdatasync)(fd);
}

int fsync(int fd) {
    if (failing(fd, "sync")) {
        errno = EIO;
        return -1;
    }
    return NEXT(fsync)(fd);
}
}
