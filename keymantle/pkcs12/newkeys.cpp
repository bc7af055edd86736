/*
 * Prepares fresh keys for the MAC and the encrypted elements while other work goes on. plan() may
 * be called again as more elements become known: it stores each scheme with new randomness in an
 * entry this object owns, then hands the pool one batch that fills those entries. complete() waits
 * for the batches, and only after it are the keys behind forElement() and forMac() settled, since
 * the jobs write them without a lock.
 */
#include <keymantle/private/newkeys_p.h>

namespace keymantle {

// Both are kept as references, so the password and the cache must outlive this object and its
// queued jobs.
NewKeys::NewKeys(const QString &password, DerivationCache &cache)
    : m_password(password), m_cache(cache)
{
}

Status NewKeys::plan(const MacScheme *mac, const std::vector<EncryptedElement *> &elements, DerivationPool &pool)
{
    // Stays null when no MAC is given or an earlier call planned it; the batch then has no MAC
    // job.
    MacKey *newMac = nullptr;
    if (mac && !m_mac) {
        auto planned = std::make_unique<MacKey>();
        const Status status = mac->withFreshRandomness(planned->scheme);
        if (!status.isOk())
            return status;
        m_mac = std::move(planned);
        newMac = m_mac.get();
    }
    std::vector<ElementKey *> newElements;
    for (const EncryptedElement *element : elements) {
        // Elements are told apart by address: one seen before, even earlier in this list, keeps
        // its first salt and key.
        if (m_elements.find(element) != m_elements.end())
            continue;
        auto planned = std::make_unique<ElementKey>();
        const Status status = element->scheme.withFreshRandomness(planned->scheme);
        if (!status.isOk())
            return status;
        newElements.push_back(planned.get());
        m_elements.emplace(element, std::move(planned));
    }

    // Each job touches only its own entry; the entries stay where they are.
    const std::size_t macJobs = newMac ? 1 : 0;
    // With a new MAC and three elements there are four jobs: index 0 derives the MAC key, 1 to 3
    // map to newElements[0] to [2]. The list is captured by copy because the local ends with this
    // call.
    m_batches.push_back(pool.start(
        DerivationPool::Urgency::Speculative, macJobs + newElements.size(),
        [this, newMac, macJobs, newElements](std::size_t index) {
            SecretBytes encoded;
            if (index < macJobs) {
                newMac->derived
                    = encodePassword(m_password, newMac->scheme.passwordEncoding(), PasswordForm::Standard, encoded)
                    && newMac->scheme.deriveKey(encoded, newMac->key, &m_cache);
                return;
            }
            ElementKey &planned = *newElements[index - macJobs];
            planned.derived
                = encodePassword(m_password, planned.scheme.passwordEncoding(), PasswordForm::Standard, encoded)
                && planned.scheme.deriveKey(encoded, planned.key, &m_cache);
        }));
    return Status::ok();
}

bool NewKeys::complete(DerivationPool &pool)
{
    bool ranFully = true;
    for (const DerivationPool::BatchPtr &batch : m_batches) {
        // Waits for each batch even after one fell short, so that no job is still writing when the
        // flags below are read.
        pool.wait(*batch);
        ranFully = ranFully && batch->ranFully();
    }
    if (!ranFully || (m_mac && !m_mac->derived))
        return false;
    for (const auto &entry : m_elements) {
        if (!entry.second->derived)
            return false;
    }
    return true;
}

const NewKeys::ElementKey *NewKeys::forElement(const EncryptedElement &element) const
{
    const auto found = m_elements.find(&element);
    return found == m_elements.end() ? nullptr : found->second.get();
}

} // namespace keymantle
