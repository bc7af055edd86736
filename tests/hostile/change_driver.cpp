// Changes one file's password through the public class, in a process of its
// own, so that tests can kill it, run it as another user or watch it.
// Usage: hostile_change_driver PATH CURRENT NEW
// Exit 0 on success, 1 on failure with the error text on standard output.
// With HOSTILE_PEAK_FILE set, writes the process's peak resident bytes there (Linux).

#include "keymantle/sslcrypto.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

namespace {

// VmHWM, not getrusage: the latter counts the memory of the parent that forked
// this process before it ran the driver.
void reportPeak()
{
    const QByteArray path = qgetenv("HOSTILE_PEAK_FILE");
    if (path.isEmpty())
        return;
    QFile status(QStringLiteral("/proc/self/status"));
    QFile file(QString::fromLocal8Bit(path));
    if (!status.open(QIODevice::ReadOnly) || !file.open(QIODevice::WriteOnly))
        return;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            file.write(QByteArray::number(line.mid(6).trimmed().split(' ').first().toLongLong() * 1024));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    keymantle::SslCrypto crypto;
    QString error;
    const bool changed = crypto.changePassword(args.at(1), args.at(2), args.at(3), error);
    reportPeak();
    if (changed)
        return 0;
    QTextStream(stdout) << error << '\n';
    return 1;
}
