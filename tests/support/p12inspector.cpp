/*
 * Parses a PKCS#12 file with OpenSSL and flattens it into a P12Info: the MAC, each safe's scheme
 * and plaintext, and the bags inside, nested ones included. inspectPkcs12 drives it, calling
 * authenticatedSafe, then inspectMac, then describeBags for each safe that parses. The first two
 * must keep that order, because the PBMAC1 check reads the octets that authenticatedSafe stored.
 * Once the outer structure parses, a failure is noted in the shared problem text and the walk goes
 * on, so a later failure replaces an earlier one's text. openFailure turns the result into a
 * single message.
 */
#include "support/p12inspector.h"
#include "support/legacycontext.h"
#include "support/ossl.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

namespace {

using testsupport::derOf;
using testsupport::octetsOf;
using testsupport::OpenSslPtr;
using Pbkdf2Params = OpenSslPtr<PBKDF2PARAM, PBKDF2PARAM_free>;
using Pbes2Params = OpenSslPtr<PBE2PARAM, PBE2PARAM_free>;
using PbeParams = OpenSslPtr<PBEPARAM, PBEPARAM_free>;
// The smart pointer's deleter takes one argument, so this binds the element destructor; the
// elements are freed along with the stack.
void freeAnys(STACK_OF(ASN1_TYPE) *values) { sk_ASN1_TYPE_pop_free(values, ASN1_TYPE_free); }
using Anys = OpenSslPtr<STACK_OF(ASN1_TYPE), freeAnys>;

QByteArray algorDer(const X509_ALGOR *a) { return derOf<X509_ALGOR, i2d_X509_ALGOR>(a); }

QByteArray integerText(const ASN1_INTEGER *i)
{
    // An omitted optional field reads "none", which keeps it distinct from an explicit 0.
    if (!i)
        return "none";
    int64_t v = 0;
    ASN1_INTEGER_get_int64(&v, i);
    return QByteArray::number(qint64(v));
}

// Returns the constant part as text and, as a side effect, stores the salt and iteration count in
// info. Only the salt's length enters the text, so two files with fresh salts still compare equal:
// "pbkdf2 iter=2048 keylen=none prf=default saltlen=8".
QByteArray describePbkdf2(const ASN1_TYPE *parameter, SchemeInfo &info)
{
    if (!parameter || parameter->type != V_ASN1_SEQUENCE)
        return "bad-pbkdf2";
    const Pbkdf2Params kdf(
        static_cast<PBKDF2PARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), parameter)));
    if (!kdf)
        return "bad-pbkdf2";
    // The salt is a CHOICE in PBKDF2-params; the form that is not an OCTET STRING is recorded as
    // empty and gives saltlen=0.
    info.salt = kdf->salt->type == V_ASN1_OCTET_STRING ? octetsOf(kdf->salt->value.octet_string) : QByteArray();
    info.iterations = ASN1_INTEGER_get(kdf->iter);
    QByteArray text = "pbkdf2 iter=" + integerText(kdf->iter) + " keylen=" + integerText(kdf->keylength)
        + " prf=" + (kdf->prf ? algorDer(kdf->prf).toHex() : QByteArray("default"))
        + " saltlen=" + QByteArray::number(info.salt.size());
    return text;
}

// Splits a scheme into constant text (fixed) and the parts expected to change (salt, iv). PBES2
// nests a key derivation and a cipher, each with its own parameters; other algorithms are tried as
// the plain salt-and-iterations pair. When the parameters do not parse, only the text and the
// algorithm's DER are filled in.
SchemeInfo describeScheme(const X509_ALGOR *algorithm)
{
    SchemeInfo info;
    info.algorithm = algorDer(algorithm);
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2) {
        const Pbes2Params pbe2(static_cast<PBE2PARAM *>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
        if (!pbe2)
            return {"bad-pbes2", {}, {}, 0, info.algorithm};
        info.fixed = "pbes2 " + describePbkdf2(pbe2->keyfunc->parameter, info) + " cipher="
            + QByteArray(OBJ_nid2sn(OBJ_obj2nid(pbe2->encryption->algorithm)));
        const ASN1_TYPE *cipherParameter = pbe2->encryption->parameter;
        // Ciphers such as AES-CBC carry the IV as a bare OCTET STRING.
        if (cipherParameter && cipherParameter->type == V_ASN1_OCTET_STRING)
            info.iv = octetsOf(cipherParameter->value.octet_string);
        if (cipherParameter && cipherParameter->type == V_ASN1_SEQUENCE) {
            // RC2-CBC-Parameter: its version (effective key bits) must survive.
            unsigned char iv[EVP_MAX_IV_LENGTH];
            long version = -1;
            // The return value is the full length of the stored IV, even when it exceeds the
            // buffer and only part was copied, and -1 on failure. The range check below keeps the
            // copy within iv.
            const int ivLength = ASN1_TYPE_get_int_octetstring(cipherParameter, &version, iv, sizeof iv);
            info.fixed += " version=" + QByteArray::number(qint64(version));
            if (ivLength > 0 && ivLength <= int(sizeof iv))
                info.iv = QByteArray(reinterpret_cast<const char *>(iv), ivLength);
        }
        info.fixed += " ivlen=" + QByteArray::number(info.iv.size());
        return info;
    }
    // The older password schemes, PKCS#12's own included, share this one parameter structure.
    const PbeParams pbe(
        static_cast<PBEPARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
    if (!pbe)
        return {"unknown " + QByteArray(OBJ_nid2sn(nid)), {}, {}, 0, info.algorithm};
    info.salt = octetsOf(pbe->salt);
    info.iterations = ASN1_INTEGER_get(pbe->iter);
    info.fixed = QByteArray(OBJ_nid2sn(nid)) + " iter=" + integerText(pbe->iter)
        + " saltlen=" + QByteArray::number(info.salt.size());
    return info;
}

// PKCS#12 key derivation tells a null password from an empty one: null contributes no bytes, while
// an empty string still contributes its two-byte terminator. An absent password must therefore
// reach OpenSSL as a null pointer.
const char *passBytes(const PeerPassword &p) { return p.absent ? nullptr : p.bytes.constData(); }
int passLength(const PeerPassword &p) { return p.absent ? 0 : p.bytes.size(); }

// Fills the scheme and ciphertext before trying the password, so a bag whose key does not decrypt
// still describes how it was encrypted. On failure bag.content stays as the caller left it.
bool decryptKey(const X509_SIG *p8, const PeerPassword &password, BagInfo &bag)
{
    const X509_ALGOR *algorithm = nullptr;
    const ASN1_OCTET_STRING *data = nullptr;
    // The get0 call lends pointers into p8, so nothing here is freed.
    X509_SIG_get0(p8, &algorithm, &data);
    bag.encrypted = true;
    bag.scheme = describeScheme(algorithm);
    bag.cipherText = octetsOf(data);
    const testsupport::PrivateKeyInfoPtr key(
        PKCS8_decrypt_ex(p8, passBytes(password), passLength(password), testsupport::legacyContext(), nullptr));
    if (!key)
        return false;
    bag.content = derOf<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(key.get());
    return true;
}

// Appends one BagInfo for each bag, in file order, including bags whose key does not decrypt;
// those only set problem. Nested calls pass the same problem on, so a failure at any depth reaches
// the top.
bool describeBags(const STACK_OF(PKCS12_SAFEBAG) *bags, const PeerPassword &password, QList<BagInfo> &out,
                  QString &problem)
{
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG *safeBag = sk_PKCS12_SAFEBAG_value(bags, i);
        BagInfo bag;
        bag.nid = PKCS12_SAFEBAG_get_nid(safeBag);
        const STACK_OF(X509_ATTRIBUTE) *attributes = PKCS12_SAFEBAG_get0_attrs(safeBag);
        // A bag without attributes yields a null stack, whose count is -1, so the loop does not
        // run.
        for (int a = 0; a < sk_X509_ATTRIBUTE_num(attributes); ++a)
            bag.attributes << derOf<X509_ATTRIBUTE, i2d_X509_ATTRIBUTE>(sk_X509_ATTRIBUTE_value(attributes, a));
        switch (bag.nid) {
        case NID_keyBag:
            bag.content = derOf<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(PKCS12_SAFEBAG_get0_p8inf(safeBag));
            break;
        case NID_pkcs8ShroudedKeyBag:
            if (!decryptKey(PKCS12_SAFEBAG_get0_pkcs8(safeBag), password, bag))
                problem = QStringLiteral("shrouded key does not decrypt");
            break;
        case NID_safeContentsBag:
            // Recursion writes into this bag's own nested list, which keeps the tree shape of the
            // file.
            if (!describeBags(PKCS12_SAFEBAG_get0_safes(safeBag), password, bag.nested, problem))
                return false;
            break;
        case NID_secretBag: {
            const ASN1_TYPE *value = PKCS12_SAFEBAG_get0_bag_obj(safeBag);
            // The raw value is stored first. If the secret turns out to be an encrypted key that
            // opens, decryptKey replaces it with the decrypted key; otherwise the raw DER remains.
            bag.content = derOf<ASN1_TYPE, i2d_ASN1_TYPE>(value);
            bag.valueType = derOf<ASN1_OBJECT, i2d_ASN1_OBJECT>(PKCS12_SAFEBAG_get0_bag_type(safeBag));
            if (OBJ_obj2nid(PKCS12_SAFEBAG_get0_bag_type(safeBag)) == NID_pkcs8ShroudedKeyBag
                && value->type == V_ASN1_OCTET_STRING) {
                // d2i functions advance the pointer they are given, so a copy is passed and the
                // string's own data pointer stays put.
                const unsigned char *p = value->value.octet_string->data;
                const testsupport::X509SigPtr p8(d2i_X509_SIG(nullptr, &p, value->value.octet_string->length));
                if (!p8 || !decryptKey(p8.get(), password, bag))
                    problem = QStringLiteral("secret key does not decrypt");
            }
            break;
        }
        default:
            // Certificates, CRLs and other kinds keep the encoding of the whole bag, so here
            // content covers the bag's type and attributes as well as its value.
            bag.content = derOf<PKCS12_SAFEBAG, i2d_PKCS12_SAFEBAG>(safeBag);
            break;
        }
        out << bag;
    }
    return true;
}

// Recomputes the MAC: splits the parameters into key derivation and HMAC, derives the key with
// PBKDF2, runs HMAC over authSafe and compares. PBKDF2 takes the password bytes as they are,
// without the PKCS#12 string conversion. info receives the inner scheme even when the MAC does not
// match.
bool verifyPbmac1(const X509_ALGOR *algorithm, const QByteArray &mac, const QByteArray &authSafe,
                  const PeerPassword &password, SchemeInfo &info)
{
    // PBMAC1-params ::= SEQUENCE { keyDerivationFunc, messageAuthScheme }
    const unsigned char *p = algorithm->parameter->value.sequence->data;
    // For a SEQUENCE held in an ASN1_TYPE, data is the complete encoding with tag and length, so
    // it can go straight back into a decoder. The algor lambda below relies on the same.
    const Anys parts(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, algorithm->parameter->value.sequence->length));
    if (!parts || sk_ASN1_TYPE_num(parts.get()) != 2)
        return false;
    auto algor = [&](int i) {
        const ASN1_STRING *s = sk_ASN1_TYPE_value(parts.get(), i)->value.sequence;
        const unsigned char *q = s->data;
        return testsupport::X509AlgorPtr(d2i_X509_ALGOR(nullptr, &q, s->length));
    };
    const testsupport::X509AlgorPtr kdf = algor(0);
    const testsupport::X509AlgorPtr hmac = algor(1);
    bool ok = false;
    const Pbkdf2Params params(kdf ? static_cast<PBKDF2PARAM *>(
                                        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter))
                                  : nullptr);
    if (params && hmac) {
        // This call also puts the PBKDF2 salt into info.salt, which the derivation below reads, so
        // it has to come first.
        info.fixed = "pbmac1 " + describePbkdf2(kdf->parameter, info) + " hmac=" + algorDer(hmac.get()).toHex();
        int mdNid = NID_undef;
        // Maps the HMAC's identifier to its digest, for example hmacWithSHA256 to SHA-256. An
        // unknown one leaves NID_undef, no digest is found, and the check ends as false.
        EVP_PBE_find(EVP_PBE_TYPE_PRF, OBJ_obj2nid(hmac->algorithm), nullptr, &mdNid, nullptr);
        // PBKDF2 omits the PRF when it is the default, HMAC with SHA-1.
        int prfNid = NID_sha1;
        if (params->prf)
            EVP_PBE_find(EVP_PBE_TYPE_PRF, OBJ_obj2nid(params->prf->algorithm), nullptr, &prfNid, nullptr);
        const long keyLength = ASN1_INTEGER_get(params->keylength);
        QByteArray key(int(keyLength), '\0');
        const EVP_MD *md = EVP_get_digestbynid(mdNid);
        if (md && PKCS5_PBKDF2_HMAC(password.bytes.constData(), password.bytes.size(),
                                    reinterpret_cast<const unsigned char *>(info.salt.constData()), info.salt.size(),
                                    int(ASN1_INTEGER_get(params->iter)), EVP_get_digestbynid(prfNid), int(keyLength),
                                    reinterpret_cast<unsigned char *>(key.data()))) {
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned int outLength = 0;
            HMAC(md, key.constData(), key.size(), reinterpret_cast<const unsigned char *>(authSafe.constData()),
                 std::size_t(authSafe.size()), out, &outLength);
            // Comparing whole arrays also rejects a stored MAC of another length.
            ok = QByteArray(reinterpret_cast<char *>(out), int(outLength)) == mac;
        }
    }
    return ok;
}

// The authenticated safe's content octets: what the MAC covers.
QByteArray authenticatedSafe(const QByteArray &der)
{
    // A PFX is version, authSafe and an optional macData, so element 1 is wanted whether there are
    // two or three. Working from the raw DER avoids PKCS12, which is opaque to callers.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    const Anys pfx(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, der.size()));
    QByteArray content;
    if (pfx && sk_ASN1_TYPE_num(pfx.get()) >= 2 && sk_ASN1_TYPE_value(pfx.get(), 1)->type == V_ASN1_SEQUENCE) {
        const ASN1_STRING *authSafeInfo = sk_ASN1_TYPE_value(pfx.get(), 1)->value.sequence;
        p = authSafeInfo->data;
        const OpenSslPtr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, authSafeInfo->length));
        // Another content type leaves the result empty, which inspectMac counts as an unverified
        // PBMAC1.
        if (p7 && OBJ_obj2nid(p7->type) == NID_pkcs7_data)
            content = octetsOf(p7->d.data);
    }
    return content;
}

// Expects info.authenticatedSafe to be set already. Without a MAC it returns early, leaving hasMac
// and macVerified false.
void inspectMac(const PKCS12 *p12, const PeerPassword &password, P12Info &info)
{
    const ASN1_OCTET_STRING *mac = nullptr;
    const X509_ALGOR *algorithm = nullptr;
    const ASN1_OCTET_STRING *salt = nullptr;
    const ASN1_INTEGER *iterations = nullptr;
    PKCS12_get0_mac(&mac, &algorithm, &salt, &iterations, p12);
    info.hasMac = mac != nullptr;
    if (!info.hasMac)
        return;
    info.mac.salt = octetsOf(salt);
    // The iteration count defaults to 1 and is then left out of the file, so a missing one counts
    // as 1 here while the text says "iter=none".
    info.mac.iterations = iterations ? ASN1_INTEGER_get(iterations) : 1;
    info.mac.algorithm = algorDer(algorithm);
    info.macValue = octetsOf(mac);
    if (OBJ_obj2nid(algorithm->algorithm) != NID_pbmac1) {
        info.mac.fixed = "hmac " + algorDer(algorithm).toHex() + " iter=" + integerText(iterations)
            + " saltlen=" + QByteArray::number(info.mac.salt.size());
        info.macVerified = PKCS12_verify_mac(const_cast<PKCS12 *>(p12), passBytes(password), passLength(password)) == 1;
        return;
    }
    // OpenSSL 3.0 cannot check PBMAC1: recompute it from its parts.
    SchemeInfo scheme;
    // With no content octets verifyPbmac1 is skipped and scheme stays empty.
    info.macVerified = !info.authenticatedSafe.isEmpty()
        && verifyPbmac1(algorithm, info.macValue, info.authenticatedSafe, password, scheme);
    // PBMAC1 works from the PBKDF2 salt and count, not the outer ones. The outer salt therefore
    // moves into the fixed text, and must be read here before the next lines overwrite it with the
    // inner values.
    info.mac.fixed = scheme.fixed + " iter=" + integerText(iterations) + " macsalt=" + info.mac.salt.toHex();
    info.mac.salt = scheme.salt;
    info.mac.iterations = scheme.iterations;
}

} // namespace

// Even a null QString becomes an empty password, not an absent one.
PeerPassword utf8Password(const QString &password)
{
    return {password.toUtf8(), false};
}

// A recorded problem takes precedence over the MAC, and a file without a MAC is no failure.
QString openFailure(const P12Info &info)
{
    if (!info.problem.isEmpty())
        return info.problem;
    if (info.hasMac && !info.macVerified)
        return QStringLiteral("the MAC does not verify with this password");
    return QString();
}

P12Info inspectPkcs12(const QByteArray &der, const PeerPassword &password)
{
    P12Info info;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    const testsupport::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, der.size()));
    if (!p12) {
        info.problem = QStringLiteral("not a PFX");
        // OpenSSL's error queue belongs to the thread; emptying it keeps expected failures from
        // showing up in a later, unrelated call.
        ERR_clear_error();
        return info;
    }
    info.authenticatedSafe = authenticatedSafe(der);
    inspectMac(p12.get(), password, info);
    const testsupport::SafesPtr safes(PKCS12_unpack_authsafes(p12.get()));
    for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7 *p7 = sk_PKCS7_value(safes.get(), i);
        SafeInfo safe;
        QByteArray plaintext;
        if (OBJ_obj2nid(p7->type) == NID_pkcs7_data) {
            plaintext = octetsOf(p7->d.data);
        } else if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
            safe.encrypted = true;
            const PKCS7_ENC_CONTENT *content = p7->d.encrypted->enc_data;
            safe.scheme = describeScheme(content->algorithm);
            safe.cipherText = octetsOf(content->enc_data);
            unsigned char *out = nullptr;
            int outLength = 0;
            // The 0 after the output length selects decryption. OpenSSL allocates out, so it is
            // copied and then freed; freeing null after a failure is harmless.
            if (PKCS12_pbe_crypt_ex(content->algorithm, passBytes(password), passLength(password),
                                    content->enc_data->data, content->enc_data->length, &out, &outLength, 0,
                                    testsupport::legacyContext(), nullptr))
                plaintext = QByteArray(reinterpret_cast<char *>(out), outLength);
            OPENSSL_free(out);
            // Even an empty SafeContents encodes to two octets, 30 00, so an empty result means
            // that decryption failed.
            if (plaintext.isEmpty())
                info.problem = QStringLiteral("encrypted safe does not decrypt");
        } else {
            info.problem = QStringLiteral("unexpected safe type");
        }
        // Appended for failed safes too, so plaintexts and safes share the same index.
        info.plaintexts << plaintext;
        const unsigned char *q = reinterpret_cast<const unsigned char *>(plaintext.constData());
        const testsupport::BagsPtr bags(
            plaintext.isEmpty() ? nullptr
                                : reinterpret_cast<STACK_OF(PKCS12_SAFEBAG) *>(ASN1_item_d2i(
                                      nullptr, &q, plaintext.size(), ASN1_ITEM_rptr(PKCS12_SAFEBAGS))));
        // A wrong password can by chance leave valid padding; the garbage it yields is then
        // normally caught by this parse.
        if (bags)
            describeBags(bags.get(), password, safe.bags, info.problem);
        else if (!plaintext.isEmpty())
            info.problem = QStringLiteral("safe contents do not parse");
        info.safes << safe;
    }
    if (!safes)
        info.problem = QStringLiteral("authenticated safe does not parse");
    ERR_clear_error();
    return info;
}
