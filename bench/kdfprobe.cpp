#include "kdfprobe.h"

#include <keymantle/private/keyderivation_p.h>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kdfprobe {

namespace {

std::atomic<long> derivations{0};
std::atomic<int> inFlight{0};
std::atomic<int> peakInFlight{0};
std::atomic<bool> tracing{false};
std::mutex traceLock;
std::atomic<long long> traceStart{0};
std::mutex spansLock;
std::vector<std::pair<long long, long long>> spans;   // start and end, in microseconds
// Guarded by spansLock like the spans; 0 means that none has ended since reset().
long long lastStoppedEndUs = 0;
long long lastCompletedEndUs = 0;

long long nowMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using DeriveFunction = int (*)(EVP_KDF_CTX *, unsigned char *, size_t, const OSSL_PARAM[]);

DeriveFunction realDerive()
{
    // RTLD_NEXT looks past this executable's own EVP_KDF_derive, which would otherwise call itself
    // without end. The lookup runs once; a missing symbol leaves null, which the caller has to
    // check.
    static const auto real = reinterpret_cast<DeriveFunction>(
        dlvsym(RTLD_NEXT, "EVP_KDF_derive", "OPENSSL_3.0.0"));
    return real;
}

void traceDerivation(const char *function, long iterations, int purpose, long long startUs, long long endUs)
{
    void *frames[12];
    const int depth = backtrace(frames, 12);
    // Held for the whole report, so that lines of derivations ending together do not mix.
    std::lock_guard<std::mutex> hold(traceLock);
    std::fprintf(stderr, "derive %s iter=%ld id=%d from %.3f to %.3f ms, thread %zx\n", function, iterations,
                 purpose, (startUs - traceStart) / 1e3, (endUs - traceStart) / 1e3,
                 std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xffff);
    // The innermost two frames belong to the probe itself, so the listing starts beyond them.
    for (int i = 2; i < depth; ++i) {
        Dl_info info{};
        if (!dladdr(frames[i], &info) || !info.dli_fname)
            continue;
        // Demangling yields null for plain C names, which are then printed as they are; a
        // successful result is malloc'ed and must be freed.
        char *name = info.dli_sname ? abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, nullptr)
                                    : nullptr;
        const auto offset = reinterpret_cast<const char *>(frames[i])
                            - reinterpret_cast<const char *>(info.dli_fbase);
        std::fprintf(stderr, "    %s+0x%tx %s\n", info.dli_fname, offset,
                     name ? name : (info.dli_sname ? info.dli_sname : "?"));
        std::free(name);
    }
}

void traceCall(EVP_KDF_CTX *context, const OSSL_PARAM params[], long long startUs, long long endUs)
{
    // A parameter the caller did not pass stays 0 in the trace.
    int iterations = 0;
    int purpose = 0;
    if (const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_ITER))
        OSSL_PARAM_get_int(p, &iterations);
    if (const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_PKCS12_ID))
        OSSL_PARAM_get_int(p, &purpose);
    traceDerivation(EVP_KDF_get0_name(EVP_KDF_CTX_kdf(context)), iterations, purpose, startUs, endUs);
}

// Sorting by start puts every possible predecessor before its successor, so chain[i] can build on
// finished values. Spans 0-10, 0-12 and 12-20 give chains of 1, 1 and 2, hence 2 rounds; no spans
// give 0.
int longestChain(std::vector<std::pair<long long, long long>> sorted)
{
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> chain(sorted.size(), 1);
    int longest = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (sorted[j].second <= sorted[i].first)
                chain[i] = std::max(chain[i], chain[j] + 1);
        }
        longest = std::max(longest, chain[i]);
    }
    return longest;
}

} // namespace

void reset()
{
    // inFlight is not cleared: a derivation still running will decrement it when it ends, and
    // would push it below zero.
    derivations = 0;
    peakInFlight = 0;
    std::lock_guard<std::mutex> hold(spansLock);
    spans.clear();
    lastStoppedEndUs = lastCompletedEndUs = 0;
}

Tally tally()
{
    std::lock_guard<std::mutex> hold(spansLock);
    long long longest = 0;
    for (const auto &span : spans)
        longest = std::max(longest, span.second - span.first);
    // A stopped derivation ending at 5300 after a completed one at 5000 gives 0.3 ms; one that
    // ended earlier is clamped to 0 below.
    const long long stoppedAfter = lastStoppedEndUs > 0 ? lastStoppedEndUs - lastCompletedEndUs : 0;
    return {derivations.load(), peakInFlight.load(), longestChain(spans), longest / 1e3,
            std::max(stoppedAfter, 0LL) / 1e3};
}

void setTracing(bool on)
{
    // Set before the flag, so that a thread that sees tracing on also finds the new origin.
    traceStart = nowMicroseconds();
    tracing = on;
}

} // namespace kdfprobe

namespace kdfprobe {

namespace {

// Above zero while the library has a derivation open on this thread.
thread_local int observedOnThisThread = 0;

long long beginSpan()
{
    ++derivations;
    const int now = ++inFlight;
    int peak = peakInFlight.load();
    // A failed exchange reloads peak, so the loop ends as soon as another thread has recorded a
    // value at least as high.
    while (now > peak && !peakInFlight.compare_exchange_weak(peak, now)) {
    }
    return nowMicroseconds();
}

long long endSpan(long long startUs, bool stopped = false)
{
    // Taken before the lock, so that waiting for it does not lengthen the span.
    const long long endUs = nowMicroseconds();
    --inFlight;
    std::lock_guard<std::mutex> hold(spansLock);
    spans.emplace_back(startUs, endUs);
    long long &last = stopped ? lastStoppedEndUs : lastCompletedEndUs;
    last = std::max(last, endUs);
    return endUs;
}

// The library's derivations, most of which never reach EVP_KDF_derive.
class LibraryDerivations final : public keymantle::DerivationObserver
{
public:
    LibraryDerivations() { keymantle::setDerivationObserver(this); }
    int begun(const Derivation &derivation) override
    {
        // Thread-local, so begun and ended must be called on the same thread for the count to
        // return to zero.
        ++observedOnThisThread;
        std::lock_guard<std::mutex> hold(m_lock);
        m_open.push_back({derivation.function, derivation.purpose, derivation.iterations, beginSpan()});
        // The token is an index into m_open. Entries are never removed, not even by reset(), so
        // tokens already handed out stay valid.
        return int(m_open.size() - 1);
    }
    void ended(int token, bool stopped) override
    {
        Open open;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // Copied under the lock, because a begun() on another thread may reallocate the
            // vector.
            open = m_open[std::size_t(token)];
        }
        const long long endUs = endSpan(open.startUs, stopped);
        if (tracing)
            traceDerivation(open.function, open.iterations, open.purpose, open.startUs, endUs);
        --observedOnThisThread;
    }

private:
    struct Open {
        const char *function;
        int purpose;
        long iterations;
        long long startUs;
    };
    std::mutex m_lock;
    std::vector<Open> m_open;
};

LibraryDerivations libraryDerivations;

} // namespace

} // namespace kdfprobe

// Takes the place of OpenSSL's own entry point for every caller in the
// process: the floor's derivations, and the library's through OpenSSL.
extern "C" int EVP_KDF_derive(EVP_KDF_CTX *ctx, unsigned char *key, size_t keylen,
                              const OSSL_PARAM params[])
{
    using namespace kdfprobe;
    const DeriveFunction real = realDerive();
    // The observer has already counted this one, so it goes straight through.
    if (observedOnThisThread > 0)
        return real ? real(ctx, key, keylen, params) : 0;
    const long long startUs = beginSpan();
    // Without the real function the caller gets 0, OpenSSL's failure value; the span is recorded
    // whatever the result.
    const int result = real ? real(ctx, key, keylen, params) : 0;
    const long long endUs = endSpan(startUs);
    if (tracing)
        traceCall(ctx, params, startUs, endUs);
    return result;
}
