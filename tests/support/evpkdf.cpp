/*
 * Fetches PBKDF2 or the PKCS#12 KDF from the given context, describes the inputs as an OSSL_PARAM
 * array and derives in one call. The value of pkcs12Id picks both the algorithm and the meaning of
 * the one integer parameter that differs between them.
 */
#include "support/evpkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <keymantle/private/opensslptr_p.h>

namespace testsupport {

bool deriveThroughEvpKdf(OSSL_LIB_CTX *context, const EvpKdfInput &input, unsigned char *out, std::size_t length)
{
    const keymantle::KdfPtr kdf(
        EVP_KDF_fetch(context, input.pkcs12Id == 0 ? OSSL_KDF_NAME_PBKDF2 : "PKCS12KDF", nullptr));
    const keymantle::KdfCtxPtr kdfContext(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // A failed fetch leaves the context null as well, so this one test covers both steps.
    if (!kdfContext)
        return false;
    // OSSL_PARAM wants a pointer even for no bytes, and non-const ones for inputs.
    static unsigned char empty = 0;
    // The parameters hold addresses, not values, so these locals must live until EVP_KDF_derive
    // returns.
    uint64_t iterations = input.iterations;
    // For PBKDF2 this is the pkcs5 switch, and 1 turns the minimum checks off; otherwise it is the
    // ID itself, 1, 2 or 3 for key, IV or MAC key.
    int setting = input.pkcs12Id == 0 ? 1 : input.pkcs12Id;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          input.passwordLength ? const_cast<unsigned char *>(input.password) : &empty,
                                          input.passwordLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          input.saltLength ? const_cast<unsigned char *>(input.salt) : &empty,
                                          input.saltLength),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(input.digest), 0),
        OSSL_PARAM_construct_int(input.pkcs12Id == 0 ? OSSL_KDF_PARAM_PKCS5 : OSSL_KDF_PARAM_PKCS12_ID, &setting),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(kdfContext.get(), out, length, params) == 1;
}

} // namespace testsupport
