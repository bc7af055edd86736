#include "librarycontext.h"

#include <mutex>

#include <QtGlobal>

#include <openssl/err.h>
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
    if (QCoreApplication::instance() && !qEnvironmentVariableIsSet("OPENSSL_MODULES")) {
        const QString modules = QDir::toNativeSeparators(QCoreApplication::applicationDirPath()
                                                         + QStringLiteral("/ossl-modules"));
        OSSL_PROVIDER_set_default_search_path(context, modules.toLocal8Bit().constData());
    }
#else
    Q_UNUSED(context)
#endif
}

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
        ERR_clear_error();
    }
    ~LibraryContext()
    {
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
        std::call_once(m_legacyOnce, [this]() {
            if (m_context) {
                ERR_set_mark();
                m_legacy = OSSL_PROVIDER_load(m_context, "legacy");
                ERR_pop_to_mark();
            }
        });
        return m_legacy != nullptr;
    }

private:
    OSSL_LIB_CTX *m_context = nullptr;
    std::once_flag m_legacyOnce;
    OSSL_PROVIDER *m_default = nullptr;
    OSSL_PROVIDER *m_legacy = nullptr;
};

LibraryContext &theContext()
{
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

} // namespace keymantle
