#ifndef KEYMANTLE_KEYSTOREFILE_P_H
#define KEYMANTLE_KEYSTOREFILE_P_H

// What the replacement of a key-store file needs from the operating system;
// one implementation for POSIX, one for Windows.

#include "keystorefile.h"

class QSaveFile;

namespace keymantle {

QString notFoundMessage();
QString notRegularMessage();
QString tooLargeMessage();
QString cannotReadMessage(const QString &reason);
QString cannotWriteMessage(const QString &reason);
QString readOnlyFileReason();

// Reads a regular file of at most maxKeyStoreSize bytes, with what identifies it.
bool readRegularFile(const QString &path, KeyStoreSnapshot &snapshot, QString &error);
bool isWritableFile(const QString &path);
void keepOwnership(QSaveFile &file, const KeyStoreSnapshot &original);
bool syncData(QSaveFile &file);
void syncDirectory(const QString &directory);
int lastSystemError();
// Why writing failed, in the user's words; err is the system's error code.
QString writeFailureReason(int err, const QString &targetPath, qint64 bytesNeeded);

} // namespace keymantle

#endif
