#ifndef KEYMANTLE_DERIVATIONCACHE_H
#define KEYMANTLE_DERIVATIONCACHE_H

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <QByteArray>

#include "secretbytes.h"

namespace keymantle {

// Keys derived while writing, kept so that reading the result back does not
// derive them again. Entries are found by every input of the derivation, as
// parsed back from the written file: a parameter written wrongly misses the
// cache and is derived afresh, so the check stays a real one.
class DerivationCache
{
public:
    struct Inputs {
        const char *function; // KDF name
        int purpose;
        const char *digest;
        long iterations;
        const QByteArray &salt;
        std::size_t length;
        const SecretBytes &password;
    };

    bool find(const Inputs &inputs, SecretBytes &key) const;
    void store(const Inputs &inputs, const SecretBytes &key);

private:
    struct Entry {
        SecretBytes password;
        SecretBytes key;
    };
    static std::string publicPart(const Inputs &inputs);

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::vector<Entry>> m_entries;
};

} // namespace keymantle

#endif
