/*
 * Builds PKCS#12 stores as DER bytes for tests, most of them from one key and certificate read
 * from a vector on disk. The usual path loads an Identity, makes bags, packs them into safes,
 * joins the safes in a PKCS12, adds a MAC and encodes the result. Packing serializes what it is
 * given, so a change to a bag must come before its safe is packed, and a change to a safe before
 * the safes are joined. Counts changed after OpenSSL has encrypted or MAC'd alter only what the
 * store declares. A vector that cannot be loaded gives an empty array.
 */
#include "craftedstores.h"

#include "support/derwriter.h"
#include "support/files.h"
#include "support/ossl.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace {

// Owns both OpenSSL objects and frees them when the builder returns, on early returns too. Copying
// one would free them twice.
struct Identity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ~Identity()
    {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

bool loadIdentity(Identity &identity)
{
    const QByteArray bytes = testsupport::readFile(QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12"));
    // d2i_PKCS12 moves the pointer it is given past what it read, so it gets this separate one;
    // `bytes` must stay alive until the parse is done.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, bytes.size());
    const bool ok = p12 && PKCS12_parse(p12, "12345", &identity.key, &identity.cert, nullptr) == 1;
    PKCS12_free(p12);
    return ok;
}

using testsupport::derOf;

QByteArray encode(const PKCS12 *p12) { return derOf<PKCS12, i2d_PKCS12>(p12); }
// Encodes the store, then frees it and its safes.
QByteArray encodeAndFree(PKCS12 *p12, STACK_OF(PKCS7) *safes)
{
    // A null store encodes as an empty array, which is how a failed step in a builder reaches the
    // caller.
    const QByteArray bytes = p12 ? encode(p12) : QByteArray();
    PKCS12_free(p12);
    // Joining the safes wrote their encoding into the store, so the stack still belongs to the
    // builder and is freed apart from the store. It may be null.
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return bytes;
}

QByteArray encodeBag(const PKCS12_SAFEBAG *bag) { return derOf<PKCS12_SAFEBAG, i2d_PKCS12_SAFEBAG>(bag); }

// Changes only the count written in the PBE parameters. What was encrypted stays as it was, so a
// reader that obeys the new count derives another key than the one used.
void setIterations(X509_ALGOR *algorithm, long iterations)
{
    PBEPARAM *pbe = static_cast<PBEPARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
    if (!pbe)
        return;
    ASN1_INTEGER_set(pbe->iter, iterations);
    // Unpacking gave a decoded copy, so the new count takes effect only once the copy is packed
    // back into the algorithm.
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe, &algorithm->parameter);
    PBEPARAM_free(pbe);
}

void setMacIterations(PKCS12 *p12, long iterations)
{
    const ASN1_OCTET_STRING *mac = nullptr;
    const X509_ALGOR *algorithm = nullptr;
    const ASN1_OCTET_STRING *salt = nullptr;
    const ASN1_INTEGER *count = nullptr;
    // The get0 call hands out pointers into the store itself, so setting the count through the
    // const_cast edits the store in place. The digest is not recomputed.
    PKCS12_get0_mac(&mac, &algorithm, &salt, &count, p12);
    if (count)
        ASN1_INTEGER_set(const_cast<ASN1_INTEGER *>(count), iterations);
}

PKCS12_SAFEBAG *shroudedKey(const Identity &identity, const char *password, long iterations)
{
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(identity.key);
    // No salt is passed, so OpenSSL draws a random one for each bag: two calls with the same key
    // and password give different ciphertext.
    PKCS12_SAFEBAG *bag = PKCS12_SAFEBAG_create_pkcs8_encrypt(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, password, -1,
                                                              nullptr, 0, 1000, info);
    PKCS8_PRIV_KEY_INFO_free(info);
    // Zero is written like any other count; only a negative one keeps the 1000 used above. With 5,
    // the bag declares 5 rounds over a key encrypted with 1000.
    if (bag && iterations >= 0) {
        const X509_ALGOR *algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        setIterations(const_cast<X509_ALGOR *>(algorithm), iterations);
    }
    if (bag)
        PKCS12_add_friendlyname_asc(bag, "clave", -1);
    return bag;
}

// The shrouded key in a plain safe, the certificate in a 3DES safe whose
// EncryptedData carries `version` unless it is negative, a MAC unless null.
QByteArray storeOfTwoSafes(const char *keyPassword, const char *certPassword, const char *macPassword, long version)
{
    Identity identity;
    if (!loadIdentity(identity))
        return QByteArray();
    STACK_OF(PKCS12_SAFEBAG) *keys = sk_PKCS12_SAFEBAG_new_null();
    STACK_OF(PKCS12_SAFEBAG) *certs = nullptr;
    STACK_OF(PKCS7) *safes = nullptr;
    sk_PKCS12_SAFEBAG_push(keys, shroudedKey(identity, keyPassword, -1));
    PKCS12_add_cert(&certs, identity.cert);
    // The certificate safe goes in first, so that it is the one at index 0 when the version is set
    // below.
    PKCS12_add_safe(&safes, certs, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 1000, certPassword);
    PKCS12_add_safe(&safes, keys, -1, 0, nullptr);
    PKCS7 *encrypted = safes ? sk_PKCS7_value(safes, 0) : nullptr;
    // The version must be set while the safe is still a structure, since PKCS12_add_safes encodes
    // it. If the safe is missing or not encrypted, no store is made and the result is empty.
    const bool versioned = version < 0
        || (encrypted && OBJ_obj2nid(encrypted->type) == NID_pkcs7_encrypted
            && ASN1_INTEGER_set(encrypted->d.encrypted->version, version) == 1);
    PKCS12 *p12 = versioned ? PKCS12_add_safes(safes, 0) : nullptr;
    if (p12 && macPassword)
        PKCS12_set_mac(p12, macPassword, -1, nullptr, 0, 1000, nullptr);
    const QByteArray bytes = encodeAndFree(p12, safes);
    // The safes hold encodings of the bags, not the bags themselves, so both stacks are still
    // owned here.
    sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(certs, PKCS12_SAFEBAG_free);
    // Errors left in OpenSSL's per-thread queue could otherwise be taken for those of a later call
    // on this thread.
    ERR_clear_error();
    return bytes;
}

} // namespace

QByteArray storeWithTwoPasswords(const char *keyPassword, const char *certPassword, const char *macPassword)
{
    return storeOfTwoSafes(keyPassword, certPassword, macPassword, -1);
}

namespace {

// The first encrypted safe decrypted under `password`, its padding checked.
QByteArray encryptedSafePlaintext(const QByteArray &store, const char *password)
{
    const testsupport::Pkcs12Ptr p12 = testsupport::decodePkcs12(store);
    const testsupport::SafesPtr safes(p12 ? PKCS12_unpack_authsafes(p12.get()) : nullptr);
    QByteArray plaintext;
    for (int i = 0; safes && i < sk_PKCS7_num(safes.get()) && plaintext.isEmpty(); ++i) {
        const PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
        // Plain safes are passed over; in a store from storeOfTwoSafes this leaves the certificate
        // safe.
        if (OBJ_obj2nid(safe->type) != NID_pkcs7_encrypted)
            continue;
        const PKCS7_ENC_CONTENT *content = safe->d.encrypted->enc_data;
        unsigned char *out = nullptr;
        int length = 0;
        // The 0 before the two null pointers selects decryption. A wrong password nearly always
        // fails the padding check, and the plaintext then stays empty.
        if (PKCS12_pbe_crypt_ex(content->algorithm, password, -1, content->enc_data->data,
                                content->enc_data->length, &out, &length, 0, nullptr, nullptr))
            plaintext = QByteArray(reinterpret_cast<const char *>(out), length);
        OPENSSL_free(out);
    }
    ERR_clear_error();
    return plaintext;
}

} // namespace

QByteArray storeWithLuckyPadding(const char *password, const char *otherPassword)
{
    // Each attempt gets new random salts, so the wrong password yields new random bytes. Padding
    // passes with a chance of 1/256 + 1/256² + ..., about 1/255, so 10000 attempts would give
    // about 39 hits.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const QByteArray store = storeWithTwoPasswords(password, otherPassword, password);
        const QByteArray plaintext = encryptedSafePlaintext(store, password);
        // 0x30 is the SEQUENCE tag that real SafeContents begin with. If both passwords are equal,
        // every plaintext begins with it, and the search ends with an empty array.
        if (!plaintext.isEmpty() && plaintext.at(0) != '\x30')
            return store;
    }
    return QByteArray();
}

QByteArray storeWithIterations(const char *password, long keyIterations, long macIterations, bool keyInEncryptedSafe)
{
    Identity identity;
    if (!loadIdentity(identity))
        return QByteArray();
    STACK_OF(PKCS12_SAFEBAG) *bags = nullptr;
    STACK_OF(PKCS7) *safes = nullptr;
    PKCS12_add_cert(&bags, identity.cert);
    // The key's count is set inside shroudedKey, before the bag is packed, so an encrypted safe
    // and the MAC both cover the changed value.
    sk_PKCS12_SAFEBAG_push(bags, shroudedKey(identity, password, keyIterations));
    if (keyInEncryptedSafe)
        PKCS12_add_safe(&safes, bags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 1000, password);
    else
        PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
    PKCS12 *p12 = PKCS12_add_safes(safes, 0);
    if (p12)
        PKCS12_set_mac(p12, password, -1, nullptr, 0, 1000, nullptr);
    // Must follow PKCS12_set_mac, which creates the count. The digest stays the one made with 1000
    // rounds, so a store declaring 5 no longer verifies under its own password.
    if (p12 && macIterations >= 0)
        setMacIterations(p12, macIterations);
    const QByteArray bytes = encodeAndFree(p12, safes);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    ERR_clear_error();
    return bytes;
}

QByteArray storeWithCostlyKey(const char *password, int keyIterations, int macIterations)
{
    Identity identity;
    if (!loadIdentity(identity))
        return QByteArray();
    // Here the counts are given to OpenSSL before it derives anything, so key and MAC really take
    // that many rounds and the store opens normally. The -1 leaves the certificate unencrypted.
    PKCS12 *p12 = PKCS12_create(password, "clave", identity.key, identity.cert, nullptr,
                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC, -1, keyIterations, macIterations, 0);
    const QByteArray bytes = encodeAndFree(p12, nullptr);
    ERR_clear_error();
    return bytes;
}

QByteArray storeWithManyBags(const char *password, int certificates, int keys, long keyIterations)
{
    Identity identity;
    if (!loadIdentity(identity))
        return QByteArray();
    // Created up front so that zero certificates still leave a stack to push keys on, and zero of
    // both an empty one to pack.
    STACK_OF(PKCS12_SAFEBAG) *bags = sk_PKCS12_SAFEBAG_new_null();
    STACK_OF(PKCS7) *safes = nullptr;
    for (int i = 0; i < certificates; ++i)
        PKCS12_add_cert(&bags, identity.cert);
    // Each key is encrypted anew under its own salt, so a reader cannot reuse one derivation for
    // the next. With 2 certificates and 3 keys the safe holds five bags, certificates first.
    for (int i = 0; i < keys; ++i)
        sk_PKCS12_SAFEBAG_push(bags, shroudedKey(identity, password, keyIterations));
    PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
    PKCS12 *p12 = PKCS12_add_safes(safes, 0);
    if (p12)
        PKCS12_set_mac(p12, password, -1, nullptr, 0, 1000, nullptr);
    const QByteArray bytes = encodeAndFree(p12, safes);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    ERR_clear_error();
    return bytes;
}

// Writes the DER from the innermost bags outwards, then has OpenSSL parse the finished PFX only to
// add the MAC.
QByteArray storeWithNestedSafes(const char *password, int depth)
{
    Identity identity;
    if (!loadIdentity(identity))
        return QByteArray();
    PKCS12_SAFEBAG *key = shroudedKey(identity, password, -1);
    PKCS12_SAFEBAG *cert = PKCS12_SAFEBAG_create_cert(identity.cert);
    PKCS12_add_friendlyname_asc(cert, "certificado", -1);
    const QByteArray keyBag = encodeBag(key);
    const QByteArray certBag = encodeBag(cert);
    PKCS12_SAFEBAG_free(key);
    PKCS12_SAFEBAG_free(cert);

    // An unknown bag type whose two attributes are not in DER SET OF order.
    const QByteArray attributes = der::set({
        der::sequence({der::oid("1.3.6.1.4.1.99999.2"), der::set({der::tlv(0x0C, "zz")})}),
        der::sequence({der::oid("1.3.6.1.4.1.99999.1"), der::set({der::tlv(0x0C, "a")})}),
    });
    const QByteArray unknownBag = der::sequence(
        {der::oid("1.3.6.1.4.1.99999.7"), der::explicitTag(0, der::octetString("datos")), attributes});

    QByteArray contents = der::sequence({keyBag, certBag, unknownBag});
    const QByteArray safeContentsBag = der::oid("1.2.840.113549.1.12.10.1.6");
    // Each pass wraps the contents in one safeContentsBag inside a new SafeContents. Depth 0
    // leaves the three bags directly in the safe; depth 2 puts them under two such bags.
    for (int level = 0; level < depth; ++level)
        contents = der::sequence({der::sequence({safeContentsBag, der::explicitTag(0, contents)})});
    const QByteArray data = der::oid("1.2.840.113549.1.7.1");
    const QByteArray authSafe = der::sequence({der::sequence({data, der::explicitTag(0, der::octetString(contents))})});
    const QByteArray pfx =
        der::sequence({der::integer(3), der::sequence({data, der::explicitTag(0, der::octetString(authSafe))})});

    const unsigned char *p = reinterpret_cast<const unsigned char *>(pfx.constData());
    // The safes sit inside an OCTET STRING, which OpenSSL keeps as raw bytes. Encoding the store
    // again therefore preserves the handmade nesting and the attribute order.
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, pfx.size());
    if (!p12 || PKCS12_set_mac(p12, password, -1, nullptr, 0, 1000, nullptr) != 1) {
        PKCS12_free(p12);
        ERR_clear_error();
        return QByteArray();
    }
    const QByteArray bytes = encode(p12);
    PKCS12_free(p12);
    ERR_clear_error();
    return bytes;
}

// A negative version leaves the one OpenSSL wrote, giving the same shape as storeWithTwoPasswords.
QByteArray storeWithEncryptedDataVersion(const char *password, long version)
{
    return storeOfTwoSafes(password, password, password, version);
}

QByteArray storeWithSignedAuthSafe()
{
    // SignedData with no signers: enough to show the integrity mode.
    const QByteArray data = der::oid("1.2.840.113549.1.7.1");
    const QByteArray emptyContent = der::sequence({data, der::explicitTag(0, der::octetString(der::sequence({})))});
    // In order: the version, no digest algorithms, the content, and no signer infos.
    const QByteArray signedData = der::sequence({der::integer(1), der::set({}), emptyContent, der::set({})});
    const QByteArray authSafe = der::sequence({der::oid("1.2.840.113549.1.7.2"), der::explicitTag(0, signedData)});
    // The outer sequence ends without MacData, as the signed type of the authenticated safe takes
    // the place of a password MAC. Nothing here is random, so the bytes are the same on every
    // call.
    return der::sequence({der::integer(3), authSafe});
}
