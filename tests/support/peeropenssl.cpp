/*
 * Runs the openssl command-line tool on a PKCS#12 file and reports whether it exited cleanly,
 * along with its error output. opensslOpens hands the password over through writePasswordFile, and
 * that file has to exist until the process ends. A failure before the start returns a verdict that
 * does not open, with the reason in output.
 */
#include "support/peeropenssl.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace testsupport {

QString writePasswordFile(const QString &scratchDir, const QByteArray &password)
{
    const QString path = QDir(scratchDir).filePath(QStringLiteral("peer-password"));
    QFile file(path);
    // The newline counts too: "abc" must write 4 bytes. Flushing brings out a write error that
    // buffering would hide.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(password + '\n') != password.size() + 1
        || !file.flush())
        return QString();
    return path;
}

OpensslVerdict opensslOpens(const QString &path, const QByteArray &password, const OpensslCheck &check,
                            const QString &scratchDir)
{
    OpensslVerdict verdict;
    // Declared at function scope so the folder outlives the process; it is removed on return,
    // whereas a caller's scratchDir keeps the password file.
    QTemporaryDir ownScratch;
    if (scratchDir.isEmpty() && !ownScratch.isValid()) {
        verdict.output = QStringLiteral("no scratch folder for the password file");
        return verdict;
    }
    const QString passwordFile = writePasswordFile(scratchDir.isEmpty() ? ownScratch.path() : scratchDir, password);
    if (passwordFile.isEmpty()) {
        verdict.output = QStringLiteral("the password file could not be written");
        return verdict;
    }
    // -nodes writes keys unencrypted, so the tool does not ask for an output password.
    QStringList arguments{QStringLiteral("pkcs12"), QStringLiteral("-in"), path, QStringLiteral("-passin"),
                          QStringLiteral("file:") + passwordFile, QStringLiteral("-nodes")};
    if (check.legacy)
        arguments << QStringLiteral("-legacy");
    if (check.skipMacCheck)
        arguments << QStringLiteral("-nomacver");
    QProcess openssl;
    // The keys it decrypts go to its standard output, which no message may show.
    openssl.setStandardOutputFile(QProcess::nullDevice());
    openssl.start(QStringLiteral("openssl"), arguments);
    const bool finished = openssl.waitForFinished(60000);
    verdict.opens = finished && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
    // Built before the kill below, so that the error text describes the timeout or failed start
    // and not the kill.
    verdict.output = QStringLiteral("openssl %1: %2")
                         .arg(!finished ? QStringLiteral("did not finish (%1)").arg(openssl.errorString())
                              : openssl.exitStatus() != QProcess::NormalExit
                                  ? QStringLiteral("crashed")
                                  : QStringLiteral("exit code %1").arg(openssl.exitCode()),
                              QString::fromLocal8Bit(openssl.readAllStandardError()).trimmed());
    if (!finished) {
        // Waiting after the kill reaps the process before QProcess is destroyed.
        openssl.kill();
        openssl.waitForFinished();
    }
    return verdict;
}

} // namespace testsupport
