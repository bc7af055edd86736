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

} // namespace testsupport

#endif
