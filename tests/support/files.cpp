/*
 * Small file helpers that report failure through an empty or false result, so an unreadable file
 * and an empty one look the same to a caller of readFile.
 */
#include "support/files.h"

#include <QDir>
#include <QFile>

namespace testsupport {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // The flush makes an error in writing out Qt's buffer count as failure too; write alone may
    // only have filled that buffer.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

QString copyFixture(const QString &relativePath, const QString &destination)
{
    // QFile::copy refuses to overwrite, so destination must not exist yet.
    if (!QFile::copy(QStringLiteral(ORVEK_TEST_DATA "/") + relativePath, destination)
        || !QFile::setPermissions(destination, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return QString();
    return destination;
}

QStringList entriesOf(const QString &directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::Name);
}

} // namespace testsupport
