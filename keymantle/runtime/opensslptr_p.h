/*
 * Gives OpenSSL objects owners that call the matching free function, wipes ASN.1 values before
 * release, and decodes buffers that must hold one object and nothing else. The deleter takes the
 * free function as a template argument, so each alias binds a type to its function at compile
 * time. A stack of ANY values is released element by element, each wiped first.
 */
#ifndef KEYMANTLE_OPENSSLPTR_P_H
#define KEYMANTLE_OPENSSLPTR_P_H

#include <climits>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

namespace keymantle {

template <auto freeFunction>
struct OpenSslDeleter {
    template <class T>
    void operator()(T *object) const { freeFunction(object); }
};

template <class T, auto freeFunction>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<freeFunction>>;

using Asn1ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1TypePtr = OpenSslPtr<ASN1_TYPE, ASN1_TYPE_free>;
using Asn1StringPtr = OpenSslPtr<ASN1_STRING, ASN1_STRING_free>;
using Asn1IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using X509AlgorPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
using X509SigPtr = OpenSslPtr<X509_SIG, X509_SIG_free>;
using CipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using KdfPtr = OpenSslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtxPtr = OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using MacPtr = OpenSslPtr<EVP_MAC, EVP_MAC_free>;
using MacCtxPtr = OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;

// Fetched algorithms are immutable and shared between worker threads.
using SharedCipher = std::shared_ptr<EVP_CIPHER>;
using SharedDigest = std::shared_ptr<EVP_MD>;

// Wipes the bytes an ANY holds: decrypted safes keep plain keys in them.
inline void cleanseAny(ASN1_TYPE *value)
{
    // BOOLEAN sits directly in the union, NULL has no value and OBJECT is no string; reading those
    // as asn1_string would follow a wrong pointer.
    if (value && value->type != V_ASN1_BOOLEAN && value->type != V_ASN1_NULL && value->type != V_ASN1_OBJECT
        && value->value.asn1_string && value->value.asn1_string->data)
        OPENSSL_cleanse(value->value.asn1_string->data, std::size_t(value->value.asn1_string->length));
}

inline void cleanseAndFreeAny(ASN1_TYPE *value)
{
    cleanseAny(value);
    ASN1_TYPE_free(value);
}

// Has its own deleter because pop_free also needs the function that frees each element.
struct SequenceAnyDeleter {
    void operator()(STACK_OF(ASN1_TYPE) *stack) const { sk_ASN1_TYPE_pop_free(stack, cleanseAndFreeAny); }
};
using SequenceAnyPtr = std::unique_ptr<STACK_OF(ASN1_TYPE), SequenceAnyDeleter>;

// Decodes exactly the whole buffer as the given type, or returns null.
template <class T, T *(*decode)(T **, const unsigned char **, long), void (*release)(T *)>
OpenSslPtr<T, release> decodeWhole(const unsigned char *data, std::size_t size)
{
    if (size > std::size_t(LONG_MAX))
        return nullptr;
    // The decoder advances the pointer it is given, so a copy goes in and data stays the start.
    const unsigned char *cursor = data;
    OpenSslPtr<T, release> object(decode(nullptr, &cursor, long(size)));
    // An 8-byte object in a 10-byte buffer leaves cursor at data + 8, and the result becomes null.
    if (object && cursor != data + size)
        object.reset();
    return object;
}

} // namespace keymantle

#endif
