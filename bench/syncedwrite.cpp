/*
 * Measures a durable file replacement, syncing first the contents and then the folder.
 */
#include "syncedwrite.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace benchfiles {

double syncedWriteSeconds(const QString &path, const QByteArray &bytes)
{
    const auto start = std::chrono::steady_clock::now();
    QSaveFile file(path);
    // Unbuffered, so the bytes have reached the descriptor when fsync runs; syncing before commit
    // keeps the rename from exposing contents not yet on disk.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size()
        || ::fsync(int(file.handle())) != 0 || !file.commit())
        return -1;
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The rename is an entry in the folder, which needs its own sync.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace benchfiles
