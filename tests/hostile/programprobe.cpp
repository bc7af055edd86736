// Preloaded into the real program in place of QApplication::exec(): reports
// what main() set up before its event loop would start, then returns as if
// the window had been closed.
#include <openssl/crypto.h>

#include <cstdio>

#include <sys/prctl.h>
#include <sys/resource.h>

class QApplication
{
public:
    static int exec();
};

int QApplication::exec()
{
    CRYPTO_malloc_fn allocate = nullptr;
    CRYPTO_realloc_fn reallocate = nullptr;
    CRYPTO_free_fn release = nullptr;
    CRYPTO_get_mem_functions(&allocate, &reallocate, &release);
    struct rlimit core = {};
    getrlimit(RLIMIT_CORE, &core);
    std::printf("probe: own allocator %d, dumpable %d, core limit %llu %llu\n", allocate != CRYPTO_malloc ? 1 : 0,
                prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), static_cast<unsigned long long>(core.rlim_cur),
                static_cast<unsigned long long>(core.rlim_max));
    std::fflush(stdout);
    return 0;
}
