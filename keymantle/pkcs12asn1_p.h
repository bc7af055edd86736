#ifndef KEYMANTLE_PKCS12ASN1_P_H
#define KEYMANTLE_PKCS12ASN1_P_H

#include <climits>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "opensslptr_p.h"

// A mirror of the RFC 7292 structures that keeps whatever it does not need to
// change as the original bytes (ANY), so that re-encoding never reorders the
// SET OF attributes that some writers leave unsorted.

extern "C" {

// MacData ::= SEQUENCE { mac DigestInfo, macSalt OCTET STRING, iterations INTEGER DEFAULT 1 }
typedef struct km_mac_data_st {
    X509_SIG *mac; // DigestInfo
    ASN1_OCTET_STRING *salt;
    ASN1_INTEGER *iterations; // DEFAULT 1
} KM_MAC_DATA;

typedef struct km_safe_bag_st {
    ASN1_OBJECT *bagId;
    ASN1_TYPE *value;                  // [0] EXPLICIT ANY
    STACK_OF(ASN1_TYPE) *attributes;   // SET OF Attribute, read and written in file order
} KM_SAFE_BAG;

typedef struct km_secret_bag_st {
    ASN1_OBJECT *typeId;
    ASN1_TYPE *value; // [0] EXPLICIT ANY
} KM_SECRET_BAG;

// RFC 8018 PBMAC1-params
typedef struct km_pbmac1_params_st {
    X509_ALGOR *keyDerivation;
    X509_ALGOR *messageAuthScheme;
} KM_PBMAC1_PARAMS;

DECLARE_ASN1_FUNCTIONS(KM_MAC_DATA)
DECLARE_ASN1_FUNCTIONS(KM_SAFE_BAG)
DECLARE_ASN1_FUNCTIONS(KM_SECRET_BAG)
DECLARE_ASN1_FUNCTIONS(KM_PBMAC1_PARAMS)

} // extern "C"

namespace keymantle {

using MacDataPtr = OpenSslPtr<KM_MAC_DATA, KM_MAC_DATA_free>;
using SafeBagPtr = OpenSslPtr<KM_SAFE_BAG, KM_SAFE_BAG_free>;
using SecretBagPtr = OpenSslPtr<KM_SECRET_BAG, KM_SECRET_BAG_free>;
using Pbmac1ParamsPtr = OpenSslPtr<KM_PBMAC1_PARAMS, KM_PBMAC1_PARAMS_free>;

} // namespace keymantle

#endif
