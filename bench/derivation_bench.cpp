// One derivation of 600,000 iterations through the library, against the same
// through EVP_KDF_derive, timed in turn in the same loop so that both see the
// same machine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include <openssl/evp.h>

#include <keymantle/private/keyderivation_p.h>
#include <keymantle/private/librarycontext_p.h>
#include "sslcontext.h"
#include "support/evpkdf.h"

namespace {

constexpr long kIterations = 600000;
constexpr std::size_t kKeyLength = 32;

enum class Function { Pbkdf2, Pkcs12Mac };

bool deriveThroughEvp(Function function, const keymantle::SecretBytes &password, const QByteArray &salt,
                      unsigned char *out)
{
    const testsupport::EvpKdfInput input{"SHA2-256",
                                         function == Function::Pbkdf2 ? 0 : 3,
                                         password.data(),
                                         password.size(),
                                         reinterpret_cast<const unsigned char *>(salt.constData()),
                                         std::size_t(salt.size()),
                                         kIterations};
    return testsupport::deriveThroughEvpKdf(benchfiles::sslContext(), input, out, kKeyLength);
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void oneDerivation(benchmark::State &state, Function function)
{
    const QByteArray text = QByteArrayLiteral("Bench-clave-1");
    keymantle::SecretBytes password(reinterpret_cast<const unsigned char *>(text.constData()),
                                    std::size_t(text.size()));
    if (function == Function::Pkcs12Mac) {
        password = keymantle::SecretBytes();
        for (const char c : text) {
            password.appendByte(0);
            password.appendByte(static_cast<unsigned char>(c));
        }
        password.appendByte(0);
        password.appendByte(0);
    }
    const QByteArray salt = QByteArrayLiteral("sal-de-16-bytes!");
    EVP_MD *digest = EVP_MD_fetch(keymantle::libraryContext(), "SHA2-256", nullptr);
    double own = 0;
    double evp = 0;
    for (auto _ : state) {
        keymantle::SecretBytes key;
        auto start = std::chrono::steady_clock::now();
        const bool derived = function == Function::Pbkdf2
            ? keymantle::derivePbkdf2Key(password, salt, kIterations, digest, kKeyLength, key)
            : keymantle::derivePkcs12Key(password, salt, kIterations, keymantle::Pkcs12KeyPurpose::Mac, digest,
                                         kKeyLength, key);
        const double ownSeconds = secondsSince(start);
        unsigned char expected[kKeyLength];
        start = std::chrono::steady_clock::now();
        const bool evpDerived = deriveThroughEvp(function, password, salt, expected);
        const double evpSeconds = secondsSince(start);
        if (!derived || !evpDerived || key.size() != kKeyLength
            || std::memcmp(key.data(), expected, kKeyLength) != 0) {
            state.SkipWithError("the two derivations disagree");
            break;
        }
        own += ownSeconds;
        evp += evpSeconds;
        state.SetIterationTime(ownSeconds);
    }
    EVP_MD_free(digest);
    const double runs = double(state.iterations());
    state.counters["own_ms"] = own * 1e3 / runs;
    state.counters["evp_kdf_ms"] = evp * 1e3 / runs;
    state.counters["own/evp_kdf"] = evp > 0 ? own / evp : 0;
}

BENCHMARK_CAPTURE(oneDerivation, pbkdf2-sha256-600k, Function::Pbkdf2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);
BENCHMARK_CAPTURE(oneDerivation, pkcs12-mac-sha256-600k, Function::Pkcs12Mac)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

} // namespace
