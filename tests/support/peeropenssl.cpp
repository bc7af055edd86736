#include "peeropenssl.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace testsupport {

QString writePasswordFile(const QString &scratchDir, const QByteArray &password)
{
    const QString path = QDir(scratchDir).filePath(QStringLiteral("peer-password"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(password + '\n') != password.size() + 1
        || !file.flush())
        return QString();
    return path;
}

bool opensslOpens(const QString &path, const QByteArray &password, const OpensslCheck &check,
                  const QString &scratchDir)
{
    QTemporaryDir ownScratch;
    if (scratchDir.isEmpty() && !ownScratch.isValid())
        return false;
    const QString passwordFile = writePasswordFile(scratchDir.isEmpty() ? ownScratch.path() : scratchDir, password);
    if (passwordFile.isEmpty())
        return false;
    QStringList arguments{QStringLiteral("pkcs12"), QStringLiteral("-in"), path, QStringLiteral("-passin"),
                          QStringLiteral("file:") + passwordFile, QStringLiteral("-nodes")};
    if (check.legacy)
        arguments << QStringLiteral("-legacy");
    if (check.skipMacCheck)
        arguments << QStringLiteral("-nomacver");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit
        && openssl.exitCode() == 0;
}

} // namespace testsupport
