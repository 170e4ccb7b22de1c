#include "shell/CheckPrevious.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <cerrno>
#include <cstring>

#include "base/Errors.h"

namespace tms {

TCheckPrevious::TCheckPrevious(QString executablePath) {
    // One name per executable path (letter case included).
    name_ = QStringLiteral("TovakMobileServer-") +
            QString::fromLatin1(
                QCryptographicHash::hash(executablePath.toUtf8(), QCryptographicHash::Sha1)
                    .toHex()
                    .left(16));
}

TCheckPrevious::~TCheckPrevious() {
    server_.reset();
    if (fd_ >= 0) ::close(fd_);  // the kernel drops the lock with the descriptor
}

bool TCheckPrevious::CheckPreviousInstance(std::function<void()> bringForward, int MaxInstances) {
    for (int slot = 0; slot < std::max(1, MaxInstances); ++slot) {
        QString lockPath =
            QDir::temp().filePath(name_ + (slot ? QString::number(slot) : QString()) + ".lock");
        int fd = ::open(lockPath.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            throw AppError("Não foi possível criar a trava de instância " + lockPath.toStdString() +
                           ": " + std::strerror(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            announce("processo " + std::to_string(::getpid()));
            // Admitted: listen for later copies (a stale socket of a crashed copy goes first).
            server_ = std::make_unique<QLocalServer>();
            QLocalServer::removeServer(name_);
            server_->listen(name_);
            QObject::connect(
                server_.get(), &QLocalServer::newConnection, server_.get(), [this, bringForward] {
                    while (QLocalSocket* s = server_->nextPendingConnection()) {
                        QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
                        if (bringForward) bringForward();
                    }
                });
            return false;
        }
        // The copy that holds it says where it runs in the file itself.
        char text[512];
        ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        running_.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
        ::close(fd);
    }
    // Turned away: ask the running copy to come forward, then stop.
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (socket.waitForConnected(1000)) {
        socket.write("show\n");
        socket.waitForBytesWritten(1000);
        socket.disconnectFromServer();
    }
    return true;
}

void TCheckPrevious::announce(const std::string& where) {
    if (fd_ < 0) return;
    if (::ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd_, where.data(), where.size(), 0);
    }
}

}  // namespace tms
