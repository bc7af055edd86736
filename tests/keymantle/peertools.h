#ifndef TESTS_KEYMANTLE_PEERTOOLS_H
#define TESTS_KEYMANTLE_PEERTOOLS_H

#include <QByteArray>
#include <QString>

// Java's view of a file: it must open what the library wrote. The password
// goes through a file so that any bytes, Latin-1 ones too, reach it as they are.

// `keytool -list`: the number of entries it sees, or -1 when it refuses.
int keytoolEntryCount(const QString &path, const QString &password, const QString &scratchDir);

// `keytool -importkeystore` into a scratch store, which decrypts every key
// and secret key: the number of entries it copied, or -1 when it fails.
int keytoolCopiedEntryCount(const QString &path, const QString &password, const QString &scratchDir);

#endif
