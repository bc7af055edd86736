/*
 * Derives keys from passwords, computes HMACs and draws random bytes, all on OpenSSL 3. The three
 * derive functions each describe their KDF in an IteratedKdf and hand it to deriveIterated, which
 * asks the cache, looks at the stop flag, tries the library's own loop and falls back to OpenSSL's
 * EVP_KDF. Only a finished key is stored in the cache. The stop flag is a pointer kept per thread
 * by DerivationStopScope, while the observer is one pointer shared by the whole process.
 */
#include <keymantle/private/keyderivation_p.h>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <keymantle/private/blockfunctionkdf_p.h>
#include <keymantle/private/librarycontext_p.h>
#include <keymantle/private/opensslptr_p.h>

namespace keymantle {

namespace {

KdfPtr fetchKdf(const char *name)
{
    return KdfPtr(fetchAlgorithm([name](OSSL_LIB_CTX *context) { return EVP_KDF_fetch(context, name, nullptr); }));
}

bool runKdf(const char *name, OSSL_PARAM *params, std::size_t length, SecretBytes &out)
{
    // Clearing first means that each early return below leaves the output empty instead of holding
    // an older key.
    out.clear();
    if (length == 0)
        return false;
    KdfPtr kdf = fetchKdf(name);
    if (!kdf)
        return false;
    KdfCtxPtr kdfContext(EVP_KDF_CTX_new(kdf.get()));
    if (!kdfContext)
        return false;
    // EVP_KDF_derive fills exactly the length it is given, so the buffer takes its final size
    // beforehand. On failure it is cleared again, so no partly written key gets out.
    out = SecretBytes(length);
    if (EVP_KDF_derive(kdfContext.get(), out.data(), length, params) != 1) {
        out.clear();
        return false;
    }
    return true;
}

// OSSL_PARAM wants non-const pointers even for input buffers.
void *mutableBytes(const void *bytes)
{
    // A null pointer is swapped for the address of a static byte, so an empty password or salt
    // still reaches OpenSSL as a real pointer with length 0.
    static unsigned char empty = 0;
    return bytes ? const_cast<void *>(bytes) : &empty;
}

} // namespace

namespace {

// Null while no DerivationStopScope lives on this thread. Being thread-local, a scope on one
// thread does not affect derivations on another.
thread_local const std::atomic<bool> *t_stop = nullptr;
// The release store in setDerivationObserver pairs with the acquire load in deriveIterated, so a
// thread that sees the pointer also sees the observer fully set up.
std::atomic<DerivationObserver *> g_observer{nullptr};

// Which of the library's own loops runs a KDF, when its digest is one they know.
enum class OwnLoop { None, Pbkdf2, Pkcs12 };

// One of the password KDFs over (password, salt, iterations, digest), with an
// optional integer setting of its own.
struct IteratedKdf {
    const char *name;
    // Null when the KDF has no integer setting; the parameter list then ends one entry earlier.
    const char *setting;
    // Also goes into the cache key as the purpose, so a PKCS#12 key and IV from the same password
    // and salt stay separate entries.
    int value;
    OwnLoop loop;
};

// Links a running loop to the thread's stop flag. The observer is told before the flag is read, so
// a stop that it requests from checkingStop is already seen by that same check.
class ThreadStopCheck final : public StopCheck
{
public:
    ThreadStopCheck(DerivationObserver *observer, int token) : m_observer(observer), m_token(token) {}
    bool stopNow() override
    {
        if (m_observer)
            m_observer->checkingStop(m_token);
        return derivationStopRequested();
    }

private:
    DerivationObserver *const m_observer;
    const int m_token;
};

// Unsupported tells the caller to try OpenSSL, while Stopped must end the derivation. A zero
// length also goes the Unsupported way, and runKdf then refuses it.
BlockDerivation deriveInOwnLoop(const IteratedKdf &kdf, const SecretBytes &password, const QByteArray &salt,
                                long iterations, const EVP_MD *digest, std::size_t length, SecretBytes &out,
                                StopCheck &stop)
{
    if (kdf.loop == OwnLoop::None || length == 0)
        return BlockDerivation::Unsupported;
    // The input only borrows the password and salt, so both must stay unchanged until the loop
    // returns. The cast to unsigned keeps the value because deriveIterated has refused counts
    // below 1.
    const BlockKdfInput input{password.data(), password.size(),
                              reinterpret_cast<const unsigned char *>(salt.constData()), std::size_t(salt.size()),
                              static_cast<std::uint64_t>(iterations)};
    out = SecretBytes(length);
    const int nid = EVP_MD_get_type(digest);
    // Only the PKCS#12 loop needs the setting, as its purpose ID. The PBKDF2 setting selects a
    // mode of OpenSSL's implementation and is not passed to the library's own loop.
    const BlockDerivation result = kdf.loop == OwnLoop::Pbkdf2
        ? blockPbkdf2(nid, input, out.data(), length, &stop)
        : blockPkcs12Kdf(nid, kdf.value, input, out.data(), length, &stop);
    // A stopped or unsupported run leaves no usable key, so the buffer must not look like one.
    if (result != BlockDerivation::Derived)
        out.clear();
    return result;
}

bool deriveThroughOpenSsl(const IteratedKdf &kdf, const SecretBytes &password, const QByteArray &salt,
                          long iterations, const EVP_MD *digest, std::size_t length, SecretBytes &out)
{
    // OSSL_PARAM entries keep addresses, not values, so the count and the setting need local
    // variables that live until runKdf returns.
    uint64_t iter = static_cast<uint64_t>(iterations);
    int value = kdf.value;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mutableBytes(password.data()),
                                          password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableBytes(salt.constData()),
                                          std::size_t(salt.size())),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                         const_cast<char *>(EVP_MD_get0_name(digest)), 0),
        kdf.setting ? OSSL_PARAM_construct_int(kdf.setting, &value) : OSSL_PARAM_construct_end(),
        OSSL_PARAM_construct_end(),
    };
    return runKdf(kdf.name, params, length, out);
}

// The order matters: a cached key is returned even after a stop was requested, and without the
// observer hearing of it, because nothing is computed. Once OpenSSL runs the KDF, the stop flag is
// not looked at again, so the check before it is the last chance.
bool deriveIterated(const IteratedKdf &kdf, const SecretBytes &password, const QByteArray &salt, long iterations,
                    const EVP_MD *digest, std::size_t length, SecretBytes &out, DerivationCache *cache)
{
    if (!digest || iterations < 1)
        return false;
    const DerivationCache::Inputs inputs{kdf.name, kdf.value, EVP_MD_get0_name(digest), iterations, salt, length,
                                         password};
    if (cache && cache->find(inputs, out))
        return true;
    if (derivationStopRequested())
        return false;
    // Loaded once, so begun and ended reach the same observer even if another is set meanwhile. An
    // observer must therefore outlive the derivations it has seen begin.
    DerivationObserver *const observer = g_observer.load(std::memory_order_acquire);
    const int token = observer ? observer->begun({kdf.name, kdf.value, iterations, password}) : 0;
    ThreadStopCheck stop(observer, token);
    BlockDerivation result = deriveInOwnLoop(kdf, password, salt, iterations, digest, length, out, stop);
    // After this fallback, Unsupported simply means that OpenSSL failed too; both cases end in the
    // false return below.
    if (result == BlockDerivation::Unsupported)
        result = deriveThroughOpenSsl(kdf, password, salt, iterations, digest, length, out)
            ? BlockDerivation::Derived
            : BlockDerivation::Unsupported;
    // Called for failures as well, so each begun has its ended. The flag is true only for a stop,
    // not for a failure.
    if (observer)
        observer->ended(token, result == BlockDerivation::Stopped);
    if (result != BlockDerivation::Derived)
        return false;
    if (cache)
        cache->store(inputs, out);
    return true;
}

} // namespace

bool derivePkcs12Key(const SecretBytes &bmpPassword, const QByteArray &salt, long iterations,
                     Pkcs12KeyPurpose purpose, const EVP_MD *digest, std::size_t length,
                     SecretBytes &out, DerivationCache *cache)
{
    // The purpose's numeric value is the RFC 7292 ID byte: 1 for a key, 2 for an IV, 3 for a MAC
    // key. A wrong value still yields a key, just a different one.
    const IteratedKdf kdf{"PKCS12KDF", OSSL_KDF_PARAM_PKCS12_ID, static_cast<int>(purpose), OwnLoop::Pkcs12};
    return deriveIterated(kdf, bmpPassword, salt, iterations, digest, length, out, cache);
}

bool derivePbkdf2Key(const SecretBytes &password, const QByteArray &salt, long iterations,
                     const EVP_MD *prfDigest, std::size_t length, SecretBytes &out,
                     DerivationCache *cache)
{
    // PKCS#5 mode: the SP 800-132 minimums would refuse real files (8-byte salts).
    const IteratedKdf kdf{OSSL_KDF_NAME_PBKDF2, OSSL_KDF_PARAM_PKCS5, 1, OwnLoop::Pbkdf2};
    return deriveIterated(kdf, password, salt, iterations, prfDigest, length, out, cache);
}

bool derivePbkdf1Key(const SecretBytes &password, const QByteArray &salt, long iterations, const EVP_MD *digest,
                     std::size_t length, SecretBytes &out, DerivationCache *cache)
{
    // With no own loop, PBKDF1 always goes through OpenSSL, which offers it only in the legacy
    // provider; kdfAvailable lets a caller ask beforehand.
    const IteratedKdf kdf{"PBKDF1", nullptr, 0, OwnLoop::None};
    return deriveIterated(kdf, password, salt, iterations, digest, length, out, cache);
}

// Scopes nest: an inner one replaces the flag and its destructor brings the outer one back. They
// must end in reverse order on the thread that made them, and the flag must outlive the scope
// because only its address is kept.
DerivationStopScope::DerivationStopScope(const std::atomic<bool> &stop)
    : m_previous(t_stop)
{
    t_stop = &stop;
}

DerivationStopScope::~DerivationStopScope()
{
    t_stop = m_previous;
}

bool derivationStopRequested()
{
    // Relaxed order is enough, as the flag guards no other data; a loop that misses the change
    // once sees it at a later check.
    return t_stop && t_stop->load(std::memory_order_relaxed);
}

void setDerivationObserver(DerivationObserver *observer)
{
    g_observer.store(observer, std::memory_order_release);
}

bool kdfAvailable(const char *name)
{
    return bool(fetchKdf(name));
}

bool computeHmac(const EVP_MD *digest, const SecretBytes &key, const QByteArray &data,
                 QByteArray &out)
{
    if (!digest)
        return false;
    MacPtr mac(fetchAlgorithm(
        [](OSSL_LIB_CTX *context) { return EVP_MAC_fetch(context, OSSL_MAC_NAME_HMAC, nullptr); }));
    if (!mac)
        return false;
    MacCtxPtr macContext(EVP_MAC_CTX_new(mac.get()));
    if (!macContext)
        return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char *>(EVP_MD_get0_name(digest)), 0),
        OSSL_PARAM_construct_end(),
    };
    // EVP_MAC_init reads a null key as "no key given", so an empty key is passed as a real pointer
    // with length 0.
    static const unsigned char noKey = 0;
    if (EVP_MAC_init(macContext.get(), key.isEmpty() ? &noKey : key.data(), key.size(), params) != 1)
        return false;
    if (EVP_MAC_update(macContext.get(), reinterpret_cast<const unsigned char *>(data.constData()),
                       std::size_t(data.size())) != 1)
        return false;
    const int size = EVP_MD_get_size(digest);
    if (size <= 0)
        return false;
    // Room for the whole digest, for example 32 bytes with SHA-256; the resize after the final
    // call trims it to what was written.
    out.resize(size);
    std::size_t written = 0;
    if (EVP_MAC_final(macContext.get(), reinterpret_cast<unsigned char *>(out.data()), &written,
                      std::size_t(out.size())) != 1) {
        out.clear();
        return false;
    }
    out.resize(int(written));
    return true;
}

bool randomBytes(int count, QByteArray &out)
{
    out.resize(count);
    if (count == 0)
        return true;
    // A null context would make RAND_bytes_ex use OpenSSL's default context, so a missing library
    // context counts as failure. A count of 0 succeeds above without needing a generator.
    OSSL_LIB_CTX *context = libraryContext();
    if (!context || RAND_bytes_ex(context, reinterpret_cast<unsigned char *>(out.data()),
                                  std::size_t(count), 0) != 1) {
        out.clear();
        return false;
    }
    return true;
}

// With function PBKDF2, purpose 1, digest SHA256, 2048 iterations and length 32 this gives
// "PBKDF2/1/SHA256/2048/32/" and then the salt. The salt comes last because its raw bytes may
// contain a slash, and it is appended by length so that zero bytes count. The password is left
// out; find compares it separately.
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
    // Different passwords may share the same public inputs, so the list is searched for the
    // matching one.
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
    // Derivation runs outside the lock, so two threads may both miss and store the same key twice.
    // That does no harm: find returns the first, and equal inputs give equal keys.
    m_entries[publicPart(inputs)].push_back(Entry{inputs.password, key});
}

} // namespace keymantle
