// Changes one file's password with the key-store library, as the program does.
// Reads three lines on standard input: the path, the current password and the
// new one, so that no password shows in the process list or the environment.
// Exit status 0 when changed; otherwise 1 and the library's sentence on stderr.
// With --load-legacy-first, the legacy provider is loaded before the change,
// as if an older file had come first: what a modern file is spared.
#include <librarycontext_p.h>
#include <keymantle/sslcrypto.h>

#include <QString>

#include <openssl/crypto.h>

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

} // namespace

// No application object: the library needs none, and it would only add to the
// start-up that the side-by-side script times.
int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--load-legacy-first") == 0)
        keymantle::loadLegacyProvider();
    std::string path;
    std::string current;
    std::string next;
    if (!readLine(path) || !readLine(current) || !readLine(next)) {
        wipe(current);
        std::fputs("usage: printf 'PATH\\nCURRENT\\nNEW\\n' | orvek-change [--load-legacy-first]\n", stderr);
        return 2;
    }
    QString currentPassword = QString::fromStdString(current);
    QString newPassword = QString::fromStdString(next);
    wipe(current);
    wipe(next);

    keymantle::SslCrypto crypto;
    QString error;
    const bool changed = crypto.changePassword(QString::fromStdString(path), currentPassword,
                                               newPassword, error);
    wipe(currentPassword);
    wipe(newPassword);
    if (!changed) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(error));
        return 1;
    }
    return 0;
}
