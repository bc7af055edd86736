// Compares the library's own PBKDF2 and RFC 7292 B.2 loops with OpenSSL's
// EVP_KDF on arbitrary inputs. The first bytes choose the digest, the
// function, the iterations (up to about 2,000, past two of the loop's stop
// checks, so that each input stays quick under the sanitizers), the key's
// length and the password's; the rest is the salt.

#include "blockfunctionkdf_p.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *const digests[] = {"SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512", "SHA2-512/224",
                               "SHA2-512/256"};
constexpr std::size_t kHeader = 6;
// Iterations go up in steps of the loop's stop checks, to reach past each.
constexpr std::uint64_t kIterationsPerStep = keymantle::kIterationsPerStopCheck;

struct Case {
    const char *digest;
    int purpose; // 0 for PBKDF2, else the B.3 ID
    std::uint64_t iterations;
    std::size_t length;
    const unsigned char *password;
    std::size_t passwordLength;
    const unsigned char *salt;
    std::size_t saltLength;
};

bool deriveThroughEvp(const Case &c, unsigned char *out)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, c.purpose == 0 ? OSSL_KDF_NAME_PBKDF2 : "PKCS12KDF", nullptr);
    EVP_KDF_CTX *context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    static unsigned char empty = 0;
    uint64_t iterations = c.iterations;
    int setting = c.purpose == 0 ? 1 : c.purpose;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          c.passwordLength ? const_cast<unsigned char *>(c.password) : &empty,
                                          c.passwordLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          c.saltLength ? const_cast<unsigned char *>(c.salt) : &empty, c.saltLength),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(c.digest), 0),
        OSSL_PARAM_construct_int(c.purpose == 0 ? OSSL_KDF_PARAM_PKCS5 : OSSL_KDF_PARAM_PKCS12_ID, &setting),
        OSSL_PARAM_construct_end(),
    };
    const bool derived = context && EVP_KDF_derive(context, out, c.length, params) == 1;
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    return derived;
}

int nidOf(const char *digest)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, digest, nullptr);
    const int nid = md ? EVP_MD_get_type(md) : 0;
    EVP_MD_free(md);
    return nid;
}

[[noreturn]] void differs(const Case &c, const char *what)
{
    std::fprintf(stderr, "%s: %s, purpose %d, %llu iterations, %zu-byte key, %zu-byte password, %zu-byte salt\n",
                 what, c.digest, c.purpose, static_cast<unsigned long long>(c.iterations), c.length,
                 c.passwordLength, c.saltLength);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < kHeader)
        return 0;
    Case c{};
    c.digest = digests[data[0] % (sizeof digests / sizeof *digests)];
    c.purpose = data[1] % 4;
    c.iterations = 1 + data[2] % 32 + kIterationsPerStep * (data[3] % 3);
    c.length = 1 + data[4];
    c.passwordLength = std::min<std::size_t>(data[5], size - kHeader);
    c.password = data + kHeader;
    c.salt = c.password + c.passwordLength;
    c.saltLength = size - kHeader - c.passwordLength;

    std::vector<unsigned char> expected(c.length);
    std::vector<unsigned char> derived(c.length, 0x5a);
    if (!deriveThroughEvp(c, expected.data())) {
        // OpenSSL 3.0 cannot hash an empty I (RFC 7292 B.2 defines it as H(D)).
        if (c.purpose != 0 && c.passwordLength == 0 && c.saltLength == 0)
            return 0;
        differs(c, "OpenSSL refused");
    }
    const keymantle::BlockKdfInput input{c.password, c.passwordLength, c.salt, c.saltLength, c.iterations};
    const keymantle::BlockDerivation result = c.purpose == 0
        ? keymantle::blockPbkdf2(nidOf(c.digest), input, derived.data(), c.length, nullptr)
        : keymantle::blockPkcs12Kdf(nidOf(c.digest), c.purpose, input, derived.data(), c.length, nullptr);
    if (result != keymantle::BlockDerivation::Derived)
        differs(c, "the own loop did not derive");
    if (derived != expected)
        differs(c, "keys differ");
    return 0;
}
