// Changes one file's password with the key-store library, as the program does,
// in a process of its own: tests kill it, run it as another user or trace it,
// and the side-by-side scripts time it.
//   orvek-change [--load-legacy-first] PATH CURRENT NEW
//   printf 'PATH\nCURRENT\nNEW\n' | orvek-change [--load-legacy-first]
// The second form keeps the passwords out of the process list. Exit status 0
// when changed; otherwise 1 and the library's sentence on standard output.
// With --load-legacy-first, the legacy provider is loaded before the change,
// as if an older file had come first: what a modern file is spared.
// With ORVEK_PEAK_FILE set, writes the process's peak resident bytes there (Linux).
#include <keymantle/private/librarycontext_p.h>
#include <keymantle/secretprotection.h>
#include <keymantle/sslcrypto.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <openssl/crypto.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

bool readLine(std::string &line)
{
    if (!std::getline(std::cin, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

void wipe(std::string &text)
{
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

void wipe(QString &text)
{
    text.fill(QChar(0));
    text.clear();
}

// VmHWM, not getrusage: the latter counts the memory of the parent that forked
// this process before it ran the driver.
void reportPeak()
{
    const QByteArray path = qgetenv("ORVEK_PEAK_FILE");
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

bool readPasswords(int argc, char **argv, QString &path, QString &current, QString &next)
{
    if (argc == 3) {
        // Arguments come in the locale's encoding, which Qt learns from setlocale.
        std::setlocale(LC_ALL, "");
        path = QString::fromLocal8Bit(argv[0]);
        current = QString::fromLocal8Bit(argv[1]);
        next = QString::fromLocal8Bit(argv[2]);
        return true;
    }
    std::string pathLine;
    std::string currentLine;
    std::string nextLine;
    const bool read = argc == 0 && readLine(pathLine) && readLine(currentLine) && readLine(nextLine);
    path = QString::fromStdString(pathLine);
    current = QString::fromStdString(currentLine);
    next = QString::fromStdString(nextLine);
    wipe(currentLine);
    wipe(nextLine);
    return read;
}

} // namespace

// No application object: the library needs none, and it would only add to the
// start-up that the side-by-side script times.
int main(int argc, char **argv)
{
    keymantle::installWipingAllocator();
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--load-legacy-first") == 0) {
        keymantle::loadLegacyProvider();
        ++first;
    }
    QString path;
    QString currentPassword;
    QString newPassword;
    if (!readPasswords(argc - first, argv + first, path, currentPassword, newPassword)) {
        wipe(currentPassword);
        wipe(newPassword);
        std::fputs("usage: orvek-change [--load-legacy-first] PATH CURRENT NEW\n"
                   "       printf 'PATH\\nCURRENT\\nNEW\\n' | orvek-change [--load-legacy-first]\n",
                   stderr);
        return 2;
    }

    keymantle::SslCrypto crypto;
    QString error;
    const bool changed = crypto.changePassword(path, currentPassword, newPassword, error);
    wipe(currentPassword);
    wipe(newPassword);
    reportPeak();
    if (!changed) {
        std::printf("%s\n", qUtf8Printable(error));
        return 1;
    }
    return 0;
}
