#ifndef KEYMANTLE_PKCS12OPENER_P_H
#define KEYMANTLE_PKCS12OPENER_P_H

#include <QString>

#include <keymantle/private/keyderivation_p.h>
#include <keymantle/private/derivationpool_p.h>
#include <keymantle/private/newkeys_p.h>
#include <keymantle/private/pkcs12model_p.h>
#include <keymantle/private/status_p.h>

namespace keymantle {

enum class OpenMode {
    // A file as users have it: every known encoding of the password may apply.
    AnyPasswordForm,
    // A file this library wrote: only the standard encodings are accepted.
    StandardFormOnly,
};

// Verifies the MAC, reads the authenticated safe of a model that readPkcs12
// filled and decrypts every encrypted element, reading the safes they hold,
// with every derivation that can run at once queued at once on the pool. The
// MAC's comes first; when it fails, nothing queued starts before the other
// password forms are tried, and nothing at all if none applies. A large
// authenticated safe is read only once the MAC is verified, and no refusal
// but the wrong password's is given before it is. Without a MAC, the part
// that costs least is tried first, alone and in every form, and a password
// that opens no form of it is wrong: nothing else is derived.
// Keys found in `cache` are not derived again. Each part found, once its own
// work is queued, is planned in `newKeys`.
Status openPkcs12(Pkcs12Model &model, const QString &password, OpenMode mode, DerivationPool &pool,
                  DerivationCache *cache = nullptr, NewKeys *newKeys = nullptr);

} // namespace keymantle

#endif
