#include "derivationcache.h"

namespace keymantle {

std::string DerivationCache::publicPart(const Inputs &inputs)
{
    std::string part = std::string(inputs.function) + '/' + std::to_string(inputs.purpose) + '/' + inputs.digest
        + '/' + std::to_string(inputs.iterations) + '/' + std::to_string(inputs.length) + '/';
    part.append(inputs.salt.constData(), std::size_t(inputs.salt.size()));
    return part;
}

bool DerivationCache::find(const Inputs &inputs, SecretBytes &key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(publicPart(inputs));
    if (found == m_entries.end())
        return false;
    for (const Entry &entry : found->second) {
        if (entry.password == inputs.password) {
            key = entry.key;
            return true;
        }
    }
    return false;
}

void DerivationCache::store(const Inputs &inputs, const SecretBytes &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[publicPart(inputs)].push_back(Entry{inputs.password, key});
}

} // namespace keymantle
