#ifndef KEYMANTLE_PKCS12OPENER_H
#define KEYMANTLE_PKCS12OPENER_H

#include <QString>

#include "derivationcache.h"
#include "pkcs12model.h"
#include "status.h"

namespace keymantle {

enum class OpenMode {
    // A file as users have it: every known encoding of the password may apply.
    AnyPasswordForm,
    // A file this library wrote: only the standard encodings are accepted.
    StandardFormOnly,
};

// Verifies the MAC, then reads the authenticated safe of a model that
// readPkcs12 filled and decrypts every encrypted element, reading the safes
// they hold. Independent derivations run concurrently.
// Keys found in `cache` are not derived again.
Status openPkcs12(Pkcs12Model &model, const QString &password, OpenMode mode, DerivationCache *cache = nullptr);

} // namespace keymantle

#endif
