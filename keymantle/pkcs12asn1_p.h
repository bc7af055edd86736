#ifndef KEYMANTLE_PKCS12ASN1_P_H
#define KEYMANTLE_PKCS12ASN1_P_H

#include <climits>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "opensslptr_p.h"

// A mirror of the RFC 7292 structures for reading, that keeps whatever it does
// not look into as the original bytes (ANY), attributes in file order.

extern "C" {

// PFX ::= SEQUENCE { version, authSafe ContentInfo, macData MacData OPTIONAL }
typedef struct km_content_info_st {
    ASN1_OBJECT *type;
    ASN1_TYPE *content; // [0] EXPLICIT ANY OPTIONAL
} KM_CONTENT_INFO;

typedef struct km_mac_data_st {
    X509_SIG *mac; // DigestInfo
    ASN1_OCTET_STRING *salt;
    ASN1_INTEGER *iterations; // DEFAULT 1
} KM_MAC_DATA;

typedef struct km_pfx_st {
    ASN1_INTEGER *version;
    KM_CONTENT_INFO *authSafe;
    KM_MAC_DATA *macData;
} KM_PFX;

typedef struct km_encrypted_content_info_st {
    ASN1_OBJECT *contentType;
    X509_ALGOR *algorithm;
    ASN1_OCTET_STRING *encryptedContent; // [0] IMPLICIT OPTIONAL
} KM_ENCRYPTED_CONTENT_INFO;

typedef struct km_encrypted_data_st {
    ASN1_INTEGER *version;
    KM_ENCRYPTED_CONTENT_INFO *content;
} KM_ENCRYPTED_DATA;

typedef struct km_safe_bag_st {
    ASN1_OBJECT *bagId;
    ASN1_TYPE *value;                  // [0] EXPLICIT ANY
    STACK_OF(ASN1_TYPE) *attributes;   // SET OF Attribute, read and written in file order
} KM_SAFE_BAG;

typedef struct km_secret_bag_st {
    ASN1_OBJECT *typeId;
    ASN1_TYPE *value; // [0] EXPLICIT ANY
} KM_SECRET_BAG;

DECLARE_ASN1_FUNCTIONS(KM_CONTENT_INFO)
DECLARE_ASN1_FUNCTIONS(KM_MAC_DATA)
DECLARE_ASN1_FUNCTIONS(KM_PFX)
DECLARE_ASN1_FUNCTIONS(KM_ENCRYPTED_CONTENT_INFO)
DECLARE_ASN1_FUNCTIONS(KM_ENCRYPTED_DATA)
DECLARE_ASN1_FUNCTIONS(KM_SAFE_BAG)
DECLARE_ASN1_FUNCTIONS(KM_SECRET_BAG)

} // extern "C"

namespace keymantle {

using ContentInfoPtr = OpenSslPtr<KM_CONTENT_INFO, KM_CONTENT_INFO_free>;
using PfxPtr = OpenSslPtr<KM_PFX, KM_PFX_free>;
using EncryptedContentInfoPtr = OpenSslPtr<KM_ENCRYPTED_CONTENT_INFO, KM_ENCRYPTED_CONTENT_INFO_free>;
using EncryptedDataPtr = OpenSslPtr<KM_ENCRYPTED_DATA, KM_ENCRYPTED_DATA_free>;
using SafeBagPtr = OpenSslPtr<KM_SAFE_BAG, KM_SAFE_BAG_free>;
using SecretBagPtr = OpenSslPtr<KM_SECRET_BAG, KM_SECRET_BAG_free>;

} // namespace keymantle

#endif
