#ifndef ORVEK_TESTSUPPORT_PEEROPENSSL_H
#define ORVEK_TESTSUPPORT_PEEROPENSSL_H

#include <QByteArray>
#include <QString>

// OpenSSL's command-line tool as an independent judge of a file.
namespace testsupport {

struct OpensslCheck
{
    bool legacy = true;         // load the legacy provider (3DES, RC2 and friends)
    bool skipMacCheck = false;  // -nomacver
};

// Writes the password and a newline into a file of its own inside scratchDir.
// A file carries the password's bytes as they are on every system (Latin-1
// ones too), where an environment variable would reach a Windows build in
// the ANSI code page. Empty when it cannot be written.
QString writePasswordFile(const QString &scratchDir, const QByteArray &password);

// Whether `openssl pkcs12` read a file, and what it said: its error stream,
// its exit, or why it did not run, for the message of a check that fails.
struct OpensslVerdict
{
    bool opens = false;
    QString output;
    explicit operator bool() const { return opens; }
};

// `openssl pkcs12` reads the whole file with the password, decrypting every
// key too. Without scratchDir, the password file goes to a temporary folder.
OpensslVerdict opensslOpens(const QString &path, const QByteArray &password,
                            const OpensslCheck &check = OpensslCheck(), const QString &scratchDir = QString());

} // namespace testsupport

#endif
