#ifndef ORVEK_TESTSUPPORT_FILES_H
#define ORVEK_TESTSUPPORT_FILES_H

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace testsupport {

// The whole file, or empty when it cannot be read (Qt resource paths too).
QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);
// Every entry of the folder, hidden ones too, sorted by name.
QStringList entriesOf(const QString &directory);
// Copies a file of tests/data (path relative to it) to destination, writable
// by its owner as a user's own file would be. Empty when that fails.
QString copyFixture(const QString &relativePath, const QString &destination);

} // namespace testsupport

#endif
