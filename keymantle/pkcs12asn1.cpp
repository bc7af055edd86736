#include "pkcs12asn1_p.h"

#include <openssl/asn1t.h>

extern "C" {

ASN1_SEQUENCE(KM_MAC_DATA) = {
    ASN1_SIMPLE(KM_MAC_DATA, mac, X509_SIG),
    ASN1_SIMPLE(KM_MAC_DATA, salt, ASN1_OCTET_STRING),
    ASN1_OPT(KM_MAC_DATA, iterations, ASN1_INTEGER),
} ASN1_SEQUENCE_END(KM_MAC_DATA)

static int cleanseSafeBag(int operation, ASN1_VALUE **value, const ASN1_ITEM *, void *)
{
    if (operation == ASN1_OP_FREE_PRE && value && *value) {
        KM_SAFE_BAG *bag = reinterpret_cast<KM_SAFE_BAG *>(*value);
        keymantle::cleanseAny(bag->value);
        for (int i = 0; bag->attributes && i < sk_ASN1_TYPE_num(bag->attributes); ++i)
            keymantle::cleanseAny(sk_ASN1_TYPE_value(bag->attributes, i));
    }
    return 1;
}

// The attributes are a SET OF on the wire but kept as a SEQUENCE OF under the
// SET tag, so that OpenSSL writes them back in file order instead of sorting.
ASN1_SEQUENCE_cb(KM_SAFE_BAG, cleanseSafeBag) = {
    ASN1_SIMPLE(KM_SAFE_BAG, bagId, ASN1_OBJECT),
    ASN1_EXP(KM_SAFE_BAG, value, ASN1_ANY, 0),
    ASN1_EX_TYPE(ASN1_TFLG_SEQUENCE_OF | ASN1_TFLG_IMPTAG | ASN1_TFLG_UNIVERSAL | ASN1_TFLG_OPTIONAL,
                 V_ASN1_SET, KM_SAFE_BAG, attributes, ASN1_ANY),
} ASN1_SEQUENCE_END_cb(KM_SAFE_BAG, KM_SAFE_BAG)

ASN1_SEQUENCE(KM_SECRET_BAG) = {
    ASN1_SIMPLE(KM_SECRET_BAG, typeId, ASN1_OBJECT),
    ASN1_EXP(KM_SECRET_BAG, value, ASN1_ANY, 0),
} ASN1_SEQUENCE_END(KM_SECRET_BAG)

ASN1_SEQUENCE(KM_PBMAC1_PARAMS) = {
    ASN1_SIMPLE(KM_PBMAC1_PARAMS, keyDerivation, X509_ALGOR),
    ASN1_SIMPLE(KM_PBMAC1_PARAMS, messageAuthScheme, X509_ALGOR),
} ASN1_SEQUENCE_END(KM_PBMAC1_PARAMS)

IMPLEMENT_ASN1_FUNCTIONS(KM_MAC_DATA)
IMPLEMENT_ASN1_FUNCTIONS(KM_SAFE_BAG)
IMPLEMENT_ASN1_FUNCTIONS(KM_SECRET_BAG)
IMPLEMENT_ASN1_FUNCTIONS(KM_PBMAC1_PARAMS)

} // extern "C"
