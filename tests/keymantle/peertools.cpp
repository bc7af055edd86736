/*
 * Runs the JDK's keytool on a PKCS#12 file and turns its text output into a KeytoolCount. Both
 * public functions write the password to a file in the scratch folder, start the process with its
 * two output streams merged and hand it to counted(), which waits, reads and parses. The entry
 * count stays -1 unless keytool ends with exit code 0 and the expected phrase is found.
 */
#include "peertools.h"
#include "support/peeropenssl.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

using testsupport::writePasswordFile;

namespace {

// Exit, then every line keytool wrote; its listing names entries, not keys.
KeytoolCount counted(QProcess &keytool, const QString &pattern)
{
    KeytoolCount count;
    // Waits up to two minutes; after that, whatever was printed so far becomes part of the message
    // and entries keeps its -1.
    const bool finished = keytool.waitForFinished(120000);
    count.output = QString::fromUtf8(keytool.readAll());
    if (!finished)
        count.output = QStringLiteral("keytool did not finish: ") + count.output;
    else if (keytool.exitCode() != 0)
        count.output = QStringLiteral("keytool exit code %1: %2").arg(keytool.exitCode()).arg(count.output);
    else if (const QRegularExpressionMatch match = QRegularExpression(pattern).match(count.output); match.hasMatch())
        count.entries = match.captured(1).toInt();
    return count;
}

} // namespace

KeytoolCount keytoolCopiedEntryCount(const QString &path, const QString &password, const QString &scratchDir)
{
    const QString passwordFile = writePasswordFile(scratchDir, password.toUtf8());
    const QString copy = QDir(scratchDir).filePath(QStringLiteral("keytool-copy.p12"));
    // keytool adds to a destination store that already exists, so a copy left by an earlier call
    // must go first.
    QFile::remove(copy);
    QProcess keytool;
    keytool.setProcessChannelMode(QProcess::MergedChannels);
    keytool.start(QStringLiteral("keytool"),
                  {QStringLiteral("-importkeystore"), QStringLiteral("-noprompt"), QStringLiteral("-srcstoretype"),
                   QStringLiteral("PKCS12"), QStringLiteral("-srckeystore"), path, QStringLiteral("-srcstorepass:file"),
                   passwordFile, QStringLiteral("-deststoretype"), QStringLiteral("PKCS12"),
                   QStringLiteral("-destkeystore"), copy, QStringLiteral("-deststorepass"),
                   QStringLiteral("copia-temporal")});
    // With standard input closed, a question from keytool meets end of file instead of waiting for
    // an answer until the timeout.
    keytool.closeWriteChannel();
    return counted(keytool, QStringLiteral("(\\d+) entries successfully imported"));
}

KeytoolCount keytoolEntryCount(const QString &path, const QString &password, const QString &scratchDir)
{
    const QString passwordFile = writePasswordFile(scratchDir, password.toUtf8());
    QProcess keytool;
    keytool.setProcessChannelMode(QProcess::MergedChannels);
    keytool.start(QStringLiteral("keytool"),
                  {QStringLiteral("-list"), QStringLiteral("-storetype"), QStringLiteral("PKCS12"),
                   QStringLiteral("-keystore"), path, QStringLiteral("-storepass:file"), passwordFile});
    // The cut-off word matches both "1 entry" and "2 entries".
    return counted(keytool, QStringLiteral("contains (\\d+) entr"));
}
