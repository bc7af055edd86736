#include "peertools.h"
#include "support/peeropenssl.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

using testsupport::writePasswordFile;

int keytoolCopiedEntryCount(const QString &path, const QString &password, const QString &scratchDir)
{
    const QString passwordFile = writePasswordFile(scratchDir, password.toUtf8());
    const QString copy = QDir(scratchDir).filePath(QStringLiteral("keytool-copy.p12"));
    QFile::remove(copy);
    QProcess keytool;
    keytool.setProcessChannelMode(QProcess::MergedChannels);
    keytool.start(QStringLiteral("keytool"),
                  {QStringLiteral("-importkeystore"), QStringLiteral("-noprompt"), QStringLiteral("-srcstoretype"),
                   QStringLiteral("PKCS12"), QStringLiteral("-srckeystore"), path, QStringLiteral("-srcstorepass:file"),
                   passwordFile, QStringLiteral("-deststoretype"), QStringLiteral("PKCS12"),
                   QStringLiteral("-destkeystore"), copy, QStringLiteral("-deststorepass"),
                   QStringLiteral("copia-temporal")});
    keytool.closeWriteChannel();
    if (!keytool.waitForFinished(120000) || keytool.exitCode() != 0)
        return -1;
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("(\\d+) entries successfully imported"))
                                              .match(QString::fromUtf8(keytool.readAll()));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

int keytoolEntryCount(const QString &path, const QString &password, const QString &scratchDir)
{
    const QString passwordFile = writePasswordFile(scratchDir, password.toUtf8());
    QProcess keytool;
    keytool.start(QStringLiteral("keytool"),
                  {QStringLiteral("-list"), QStringLiteral("-storetype"), QStringLiteral("PKCS12"),
                   QStringLiteral("-keystore"), path, QStringLiteral("-storepass:file"), passwordFile});
    if (!keytool.waitForFinished(120000) || keytool.exitCode() != 0)
        return -1;
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("contains (\\d+) entr")).match(QString::fromUtf8(keytool.readAllStandardOutput()));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}
