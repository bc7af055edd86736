#ifndef TESTS_KEYMANTLE_PEERTOOLS_H
#define TESTS_KEYMANTLE_PEERTOOLS_H

#include <QByteArray>
#include <QString>

// Java's view of a file: it must open what the library wrote. The password
// goes through a file so that any bytes, Latin-1 ones too, reach it as they are.

// What keytool made of a file: a number of entries, -1 when it refused, and
// its own words, for the failure message.
struct KeytoolCount {
    int entries = -1;
    QString output;
};

// `keytool -list`: the entries it sees.
KeytoolCount keytoolEntryCount(const QString &path, const QString &password, const QString &scratchDir);

// `keytool -importkeystore` into a scratch store, which decrypts every key
// and secret key: the entries it copied.
KeytoolCount keytoolCopiedEntryCount(const QString &path, const QString &password, const QString &scratchDir);

#endif
