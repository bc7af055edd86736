#ifndef KEYMANTLE_KEYDERIVATION_P_H
#define KEYMANTLE_KEYDERIVATION_P_H

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <QByteArray>

#include <openssl/evp.h>

#include <keymantle/private/secretbytes_p.h>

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

// While one lives on a thread, the derivations there give up once `stop`
// turns true: those of PBKDF2 and RFC 7292 B.2 within a few thousand
// iterations, the others before they begin.
class DerivationStopScope
{
public:
    explicit DerivationStopScope(const std::atomic<bool> &stop);
    ~DerivationStopScope();
    DerivationStopScope(const DerivationStopScope &) = delete;
    DerivationStopScope &operator=(const DerivationStopScope &) = delete;

private:
    const std::atomic<bool> *m_previous;
};

bool derivationStopRequested();

// Sees every derivation that the cache does not answer, on the thread that
// runs it: for tests and benchmarks, the program sets none.
class DerivationObserver
{
public:
    struct Derivation {
        const char *function; // KDF name
        int purpose;          // RFC 7292 B.3 ID, or 0
        long iterations;
        const SecretBytes &password;
    };
    // Returns a token for the calls below.
    virtual int begun(const Derivation &derivation) = 0;
    // Each time the derivation looks whether it should stop.
    virtual void checkingStop(int token) { (void)token; }
    virtual void ended(int token, bool stopped) = 0;

protected:
    ~DerivationObserver() = default;
};

void setDerivationObserver(DerivationObserver *observer);

// RFC 7292 appendix B purposes.
enum class Pkcs12KeyPurpose { Key = 1, Iv = 2, Mac = 3 };

// RFC 7292 appendix B derivation over an already encoded BMPString password.
bool derivePkcs12Key(const SecretBytes &bmpPassword, const QByteArray &salt, long iterations,
                     Pkcs12KeyPurpose purpose, const EVP_MD *digest, std::size_t length,
                     SecretBytes &out, DerivationCache *cache = nullptr);

// PBKDF2 (RFC 8018) over raw password bytes, HMAC with the given digest.
bool derivePbkdf2Key(const SecretBytes &password, const QByteArray &salt, long iterations,
                     const EVP_MD *prfDigest, std::size_t length, SecretBytes &out,
                     DerivationCache *cache = nullptr);

// PBKDF1 (RFC 8018 section 5.1) over raw password bytes, for PBES1.
bool derivePbkdf1Key(const SecretBytes &password, const QByteArray &salt, long iterations, const EVP_MD *digest,
                     std::size_t length, SecretBytes &out, DerivationCache *cache = nullptr);

// Whether the library's context runs the named KDF.
bool kdfAvailable(const char *name);

// HMAC of data under key.
bool computeHmac(const EVP_MD *digest, const SecretBytes &key, const QByteArray &data,
                 QByteArray &out);

// Fresh random bytes from the library's own generator.
bool randomBytes(int count, QByteArray &out);

} // namespace keymantle

#endif
