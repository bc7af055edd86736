#ifndef KEYMANTLE_NEWKEYS_P_H
#define KEYMANTLE_NEWKEYS_P_H

#include <map>
#include <memory>
#include <vector>

#include <QString>

#include <keymantle/private/keyderivation_p.h>
#include <keymantle/private/derivationpool_p.h>
#include <keymantle/private/pkcs12model_p.h>

namespace keymantle {

// What every encrypted element and the MAC take under the new password: the
// same scheme with fresh salt and IV, and its key. These keys depend on
// nothing the old password opens, so they are derived as speculative work
// as soon as each element is known; every key also goes into the cache.
// The pool that runs them must be gone before this object is.
class NewKeys
{
public:
    struct ElementKey {
        PbeScheme scheme;
        DerivedKey key;
        bool derived = false;
    };
    struct MacKey {
        MacScheme scheme;
        SecretBytes key;
        bool derived = false;
    };

    NewKeys(const QString &password, DerivationCache &cache);

    // Plans what is not planned yet, and queues its derivations.
    Status plan(const MacScheme *mac, const std::vector<EncryptedElement *> &elements, DerivationPool &pool);
    // Waits for every queued derivation; false if one failed or never ran.
    bool complete(DerivationPool &pool);

    const ElementKey *forElement(const EncryptedElement &element) const;
    const MacKey *forMac() const { return m_mac.get(); }

private:
    const QString &m_password;
    DerivationCache &m_cache;
    std::map<const EncryptedElement *, std::unique_ptr<ElementKey>> m_elements;
    std::unique_ptr<MacKey> m_mac;
    std::vector<DerivationPool::BatchPtr> m_batches;
};

} // namespace keymantle

#endif
