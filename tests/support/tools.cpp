/*
 * Looks up each program on the search path and, at the first one not found, builds the reason for
 * a skip, taking the package name from a fixed table.
 */
#include "support/tools.h"

#include <QHash>
#include <QStandardPaths>

namespace testsupport {

namespace {

QString packageOf(const QString &program)
{
    static const QHash<QString, QString> packages{
        {QStringLiteral("openssl"), QStringLiteral("openssl")},
        {QStringLiteral("keytool"), QStringLiteral("openjdk-17-jdk-headless")},
        {QStringLiteral("java"), QStringLiteral("openjdk-17-jdk-headless")},
        {QStringLiteral("certtool"), QStringLiteral("gnutls-bin")},
        {QStringLiteral("pk12util"), QStringLiteral("libnss3-tools")},
        {QStringLiteral("certutil"), QStringLiteral("libnss3-tools")},
        {QStringLiteral("Xvfb"), QStringLiteral("xvfb")},
        {QStringLiteral("xprop"), QStringLiteral("x11-utils")},
        {QStringLiteral("strace"), QStringLiteral("strace")},
        {QStringLiteral("setpriv"), QStringLiteral("util-linux")},
        {QStringLiteral("i686-w64-mingw32-windres"), QStringLiteral("binutils-mingw-w64")},
    };
    // A program without an entry is reported under its own name, so a new tool needs a row only
    // where its package is called something else, as with keytool.
    return packages.value(program, program);
}

} // namespace

QString missingTool(const QStringList &programs)
{
    for (const QString &program : programs) {
        // findExecutable gives an empty string when nothing is found. The loop ends there, so
        // further missing programs go unnamed until this one is installed.
        if (QStandardPaths::findExecutable(program).isEmpty())
            return QStringLiteral("%1 is not installed (package %2, which scripts/setup.sh installs): "
                                  "this case needs it")
                .arg(program, packageOf(program));
    }
    return QString();
}

} // namespace testsupport
