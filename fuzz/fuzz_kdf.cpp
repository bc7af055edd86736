// Compares the library's own PBKDF2 and RFC 7292 B.2 loops with OpenSSL's
// EVP_KDF on arbitrary inputs. The first bytes choose the digest, the
// function, the iterations (up to about 2,000, past two of the loop's stop
// checks, so that each input stays quick under the sanitizers), the key's
// length and the password's; the rest is the salt.

#include <keymantle/private/blockfunctionkdf_p.h>
#include "support/evpkdf.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const char *const digests[] = {"SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512", "SHA2-512/224",
                               "SHA2-512/256"};
constexpr std::size_t kHeader = 6;
// Iterations go up in steps of the loop's stop checks, to reach past each.
constexpr std::uint64_t kIterationsPerStep = keymantle::kIterationsPerStopCheck;

struct Case {
    testsupport::EvpKdfInput input;
    std::size_t length;
};

int nidOf(const char *digest)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, digest, nullptr);
    const int nid = md ? EVP_MD_get_type(md) : 0;
    EVP_MD_free(md);
    return nid;
}

[[noreturn]] void differs(const Case &c, const char *what)
{
    const testsupport::EvpKdfInput &in = c.input;
    std::fprintf(stderr, "%s: %s, purpose %d, %llu iterations, %zu-byte key, %zu-byte password, %zu-byte salt\n",
                 what, in.digest, in.pkcs12Id, static_cast<unsigned long long>(in.iterations), c.length,
                 in.passwordLength, in.saltLength);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < kHeader)
        return 0;
    Case c{};
    testsupport::EvpKdfInput &in = c.input;
    in.digest = digests[data[0] % (sizeof digests / sizeof *digests)];
    in.pkcs12Id = data[1] % 4;
    in.iterations = 1 + data[2] % 32 + kIterationsPerStep * (data[3] % 3);
    c.length = 1 + data[4];
    in.passwordLength = std::min<std::size_t>(data[5], size - kHeader);
    in.password = data + kHeader;
    in.salt = in.password + in.passwordLength;
    in.saltLength = size - kHeader - in.passwordLength;

    std::vector<unsigned char> expected(c.length);
    std::vector<unsigned char> derived(c.length, 0x5a);
    if (!testsupport::deriveThroughEvpKdf(nullptr, in, expected.data(), c.length)) {
        // OpenSSL 3.0 cannot hash an empty I (RFC 7292 B.2 defines it as H(D)).
        if (in.pkcs12Id != 0 && in.passwordLength == 0 && in.saltLength == 0)
            return 0;
        differs(c, "OpenSSL refused");
    }
    const keymantle::BlockKdfInput own{in.password, in.passwordLength, in.salt, in.saltLength, in.iterations};
    const keymantle::BlockDerivation result = in.pkcs12Id == 0
        ? keymantle::blockPbkdf2(nidOf(in.digest), own, derived.data(), c.length, nullptr)
        : keymantle::blockPkcs12Kdf(nidOf(in.digest), in.pkcs12Id, own, derived.data(), c.length, nullptr);
    if (result != keymantle::BlockDerivation::Derived)
        differs(c, "the own loop did not derive");
    if (derived != expected)
        differs(c, "keys differ");
    return 0;
}
