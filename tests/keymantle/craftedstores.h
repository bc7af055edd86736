#ifndef TESTS_KEYMANTLE_CRAFTEDSTORES_H
#define TESTS_KEYMANTLE_CRAFTEDSTORES_H

#include <QByteArray>

// Key stores built at test time with OpenSSL's own PKCS#12 functions (and,
// for shapes OpenSSL cannot make, a few DER bytes around its output), from
// the key and certificates of one real vector.

// The shrouded key under `keyPassword` in a plain safe, the certificate in a
// 3DES safe under `certPassword`, and a MAC under `macPassword` unless null.
QByteArray storeWithTwoPasswords(const char *keyPassword, const char *certPassword, const char *macPassword);

// As storeWithTwoPasswords(password, otherPassword, password), with salts
// that make the certificate safe pass the padding check under `password`
// too (about one in 255 does), leaving random bytes that do not begin with a
// SEQUENCE.
QByteArray storeWithLuckyPadding(const char *password, const char *otherPassword);

// A regular store under `password` whose counts are then set by hand: the
// shrouded key's (inside an encrypted safe when `keyInEncryptedSafe`) and the
// MAC's. A negative count leaves that one as made.
QByteArray storeWithIterations(const char *password, long keyIterations, long macIterations, bool keyInEncryptedSafe);

// A 3DES key at `keyIterations` and a plain certificate, under a MAC at
// `macIterations`, all made as counted.
QByteArray storeWithCostlyKey(const char *password, int keyIterations, int macIterations);

// One plain safe with `certificates` certificate bags and `keys` shrouded
// keys (their counts set to `keyIterations` unless negative), MAC'd.
QByteArray storeWithManyBags(const char *password, int certificates, int keys, long keyIterations);

// A plain safe whose bags sit `depth` safeContentsBags deep: a shrouded key, a
// certificate and a bag of an unknown type with attributes. MAC'd by OpenSSL.
QByteArray storeWithNestedSafes(const char *password, int depth);

// As storeWithTwoPasswords(password, password, password), the certificate
// safe's EncryptedData carrying `version`.
QByteArray storeWithEncryptedDataVersion(const char *password, long version);

// A PFX whose authenticated safe is signed rather than MAC'd.
QByteArray storeWithSignedAuthSafe();

#endif
