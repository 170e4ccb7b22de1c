#include "data/ServerLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/DateTime.h"
#include "base/Errors.h"

namespace tms {

std::filesystem::path ServerLog::currentFile() const {
    return folder_ / (formatDateTime(DateTime::now(), "yyyymmdd") + ".log");
}

void ServerLog::write(const std::string& message) {
    std::lock_guard lock(mutex_);
    DateTime now = DateTime::now();
    auto file = folder_ / (formatDateTime(now, "yyyymmdd") + ".log");
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);  // a failure shows at the open below

    // The machine's character set is UTF-8, so the program's text goes out as it is.
    std::string line = formatDateTime(now, "hh:nn:ss") + " - " + message + "\r\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw FileError("Cannot open file \"" + file.string() + "\". " + std::strerror(errno));
    size_t done = 0;
    int err = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!err && ::fdatasync(fd) != 0) err = errno;
    ::close(fd);
    if (err) throw FileError("Cannot write file \"" + file.string() + "\". " + std::strerror(err));
}

}  // namespace tms
