/*
 * Keeps one OpenSSL library context for the process, apart from OpenSSL's default one, and hands
 * out ciphers and digests fetched for it. The context is made with the default provider on first
 * use; the legacy provider is added only on request. The fetch functions look in a locked cache by
 * name and call fetchAlgorithm() on a miss. Object identifiers are turned into dotted text or a
 * short name before the lookup.
 */
#include <keymantle/private/librarycontext_p.h>

#include <map>
#include <mutex>
#include <string>

#include <QtGlobal>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#ifdef Q_OS_WIN
#include <QCoreApplication>
#include <QDir>
#endif

namespace keymantle {

namespace {

// On Windows the providers travel in ossl-modules beside the executable; OpenSSL
// would otherwise look in the folder it was built for, on the build machine.
// OpenSSL opens modules through the ANSI API, hence the local encoding.
void findModulesBesideProgram(OSSL_LIB_CTX *context)
{
#ifdef Q_OS_WIN
    // applicationDirPath() needs an application object, and a search path set through
    // OPENSSL_MODULES takes precedence over this one.
    if (QCoreApplication::instance() && !qEnvironmentVariableIsSet("OPENSSL_MODULES")) {
        const QString modules = QDir::toNativeSeparators(QCoreApplication::applicationDirPath()
                                                         + QStringLiteral("/ossl-modules"));
        OSSL_PROVIDER_set_default_search_path(context, modules.toLocal8Bit().constData());
    }
#else
    Q_UNUSED(context)
#endif
}

// Algorithms found by name, shared by every scheme that names them: a change
// reads each scheme twice (the file, then what was written). What was not found
// is not kept: the legacy provider, once loaded, may find it.
template <class Algorithm, void (*release)(Algorithm *)>
class FoundAlgorithms
{
public:
    template <class Fetch>
    std::shared_ptr<Algorithm> find(const char *name, Fetch fetch)
    {
        // Held during the fetch as well, so two threads asking for the same name do not both fetch
        // it. The mutex is not recursive: `fetch` must not come back to this cache.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto known = m_found.find(name);
        if (known != m_found.end())
            return known->second;
        // The pointer carries its own release function, so an algorithm cleared from the cache
        // lives on until its last user lets go.
        std::shared_ptr<Algorithm> found(fetch(), release);
        if (found)
            m_found.emplace(name, found);
        return found;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_found.clear();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Algorithm>> m_found;
};

class LibraryContext
{
public:
    LibraryContext()
        : m_context(OSSL_LIB_CTX_new())
    {
        if (m_context) {
            findModulesBesideProgram(m_context);
            m_default = OSSL_PROVIDER_load(m_context, "default");
        }
        // Errors from the set-up would otherwise stay in this thread's queue and be taken for
        // those of a later call.
        ERR_clear_error();
    }
    ~LibraryContext()
    {
        // The order matters: cached algorithms refer to their provider, and the providers belong
        // to the context, so the context goes last.
        ciphers.clear();
        digests.clear();
        if (m_legacy)
            OSSL_PROVIDER_unload(m_legacy);
        if (m_default)
            OSSL_PROVIDER_unload(m_default);
        OSSL_LIB_CTX_free(m_context);
    }
    LibraryContext(const LibraryContext &) = delete;
    LibraryContext &operator=(const LibraryContext &) = delete;

    OSSL_LIB_CTX *get() const { return m_context; }

    // Its set-up costs milliseconds that files with modern algorithms never need.
    bool loadLegacy()
    {
        // Concurrent callers wait for the first one's load. It is tried once only: after a failure
        // every later call returns false.
        std::call_once(m_legacyOnce, [this]() {
            if (m_context) {
                // The mark limits the clean-up to errors added by this load; those already in the
                // caller's queue stay.
                ERR_set_mark();
                m_legacy = OSSL_PROVIDER_load(m_context, "legacy");
                ERR_pop_to_mark();
            }
        });
        return m_legacy != nullptr;
    }

    FoundAlgorithms<EVP_CIPHER, EVP_CIPHER_free> ciphers;
    FoundAlgorithms<EVP_MD, EVP_MD_free> digests;

private:
    OSSL_LIB_CTX *m_context = nullptr;
    std::once_flag m_legacyOnce;
    OSSL_PROVIDER *m_default = nullptr;
    OSSL_PROVIDER *m_legacy = nullptr;
};

LibraryContext &theContext()
{
    // Made on the first call, which the language lets only one thread do while others wait.
    static LibraryContext context;
    return context;
}

} // namespace

OSSL_LIB_CTX *libraryContext()
{
    return theContext().get();
}

bool loadLegacyProvider()
{
    return theContext().loadLegacy();
}

QByteArray dottedOid(const ASN1_OBJECT *algorithm)
{
    char text[128];
    const int length = OBJ_obj2txt(text, sizeof text, algorithm, 1);
    // OBJ_obj2txt returns the length of the whole text even when it did not fit, so 128 or more
    // means it was cut. The longest accepted is 127 characters, plus the terminator.
    if (length <= 0 || length >= int(sizeof text))
        return QByteArray();
    return QByteArray(text, length);
}

SharedCipher fetchCipher(const char *name)
{
    if (!name)
        return nullptr;
    // The name as given is the key, so the same cipher asked for by dotted text and by short name
    // takes two entries.
    return theContext().ciphers.find(name, [name]() {
        return fetchAlgorithm([name](OSSL_LIB_CTX *context) { return EVP_CIPHER_fetch(context, name, nullptr); });
    });
}

SharedDigest fetchDigest(const char *name)
{
    if (!name)
        return nullptr;
    return theContext().digests.find(name, [name]() {
        return fetchAlgorithm([name](OSSL_LIB_CTX *context) { return EVP_MD_fetch(context, name, nullptr); });
    });
}

SharedDigest fetchDigestByObject(const ASN1_OBJECT *object)
{
    const QByteArray oid = dottedOid(object);
    SharedDigest digest = oid.isEmpty() ? nullptr : fetchDigest(oid.constData());
    // The dotted form is tried first, as it needs no entry in OpenSSL's object table. The short
    // name from that table is the second try, and an object unknown there ends with null.
    if (!digest) {
        const int nid = OBJ_obj2nid(object);
        if (nid != NID_undef)
            digest = fetchDigest(OBJ_nid2sn(nid));
    }
    return digest;
}

// Finds the digest beneath an HMAC function in OpenSSL's table of PRFs: hmacWithSHA256 leads to
// SHA256, which is then fetched by name. Null when the identifier is unknown or is not listed
// there as a PRF.
SharedDigest fetchHmacDigest(const ASN1_OBJECT *prf)
{
    int digestNid = NID_undef;
    const int prfNid = OBJ_obj2nid(prf);
    if (prfNid == NID_undef || !EVP_PBE_find(EVP_PBE_TYPE_PRF, prfNid, nullptr, &digestNid, nullptr)
        || digestNid == NID_undef)
        return nullptr;
    return fetchDigest(OBJ_nid2sn(digestNid));
}

} // namespace keymantle
