/*
 * Builds PKCS#12 files by hand out of DER pieces. Bags go into safeContents, that into dataSafe or
 * encryptedSafe, the safes into authenticatedSafe, and the file is closed by pfx with a computed
 * MAC or by pfxWithMacData with the caller's. For an encrypted part, the same algorithm bytes go
 * first to pbeEncrypt and then, with its ciphertext, to encryptedSafe or encryptedKeyInfo. The
 * builders join what they are given without checking it, so a caller can also make a structure
 * that breaks the format.
 */
#include "support/craft.h"

#include "support/derwriter.h"
#include "support/ossl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace craft {

namespace {

const char *const dataOid = "1.2.840.113549.1.7.1";
const char *const encryptedDataOid = "1.2.840.113549.1.7.6";
const char *const bagOid = "1.2.840.113549.1.12.10.1";

// The type becomes the last number of the bag's OID, so 3 gives 1.2.840.113549.1.12.10.1.3. The
// value must be complete DER, since it is just wrapped in tag [0]; with no attributes the optional
// set is left out rather than written empty.
QByteArray bag(int type, const QByteArray &value, const QList<QByteArray> &attributes)
{
    QList<QByteArray> parts{der::oid(QByteArray(bagOid + QByteArray(".") + QByteArray::number(type)).constData()),
                            der::explicitTag(0, value)};
    if (!attributes.isEmpty())
        parts << der::set(attributes);
    return der::sequence(parts);
}

const QByteArray salt("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

} // namespace

QByteArray attribute(const char *oid, const QList<QByteArray> &values)
{
    return der::sequence({der::oid(oid), der::set(values)});
}

QByteArray friendlyName(const QString &name) { return attribute("1.2.840.113549.1.9.20", {der::bmpString(name)}); }

QByteArray certificateBag(const QByteArray &certificate, const QList<QByteArray> &attributes)
{
    const QByteArray value = der::sequence(
        {der::oid("1.2.840.113549.1.9.22.1"), der::explicitTag(0, der::octetString(certificate))});
    return bag(3, value, attributes);
}

QByteArray shroudedKeyBag(const QByteArray &encryptedKeyInfo, const QList<QByteArray> &attributes)
{
    return bag(2, encryptedKeyInfo, attributes);
}

QByteArray nestedBag(const QByteArray &safeContents) { return bag(6, safeContents, {}); }

// secretValue goes under [0] as it stands, with no octet string added, so it must carry its own
// DER tag.
QByteArray secretBag(const char *secretTypeOid, const QByteArray &secretValue, const QList<QByteArray> &attributes)
{
    return bag(5, der::sequence({der::oid(secretTypeOid), der::explicitTag(0, secretValue)}), attributes);
}

// Like bag, but takes the whole OID, which allows types outside the numbered family. The parameter
// hides this file's constant of the same name.
QByteArray anyBag(const char *bagOid, const QByteArray &value, const QList<QByteArray> &attributes)
{
    QList<QByteArray> parts{der::oid(bagOid), der::explicitTag(0, value)};
    if (!attributes.isEmpty())
        parts << der::set(attributes);
    return der::sequence(parts);
}

QByteArray safeContents(const QList<QByteArray> &bags) { return der::sequence(bags); }

QByteArray dataSafe(const QByteArray &safeContents)
{
    return der::sequence({der::oid(dataOid), der::explicitTag(0, der::octetString(safeContents))});
}

// The ciphertext takes tag [0] in place of the octet string tag, not around it; the inner OID
// tells what the plaintext is.
QByteArray encryptedSafe(const QByteArray &algorithm, const QByteArray &ciphertext)
{
    const QByteArray contentInfo =
        der::sequence({der::oid(dataOid), algorithm, der::implicitPrimitive(0, ciphertext)});
    return der::sequence(
        {der::oid(encryptedDataOid), der::explicitTag(0, der::sequence({der::integer(0), contentInfo}))});
}

QByteArray authenticatedSafe(const QList<QByteArray> &safes) { return der::sequence(safes); }

// iterations is an encoded element such as der::integer(2048), not a number, so a caller can pass
// a huge count or one of the wrong type.
QByteArray pbes1Algorithm(const QByteArray &iterations)
{
    return der::sequence({der::oid("1.2.840.113549.1.12.1.3"), der::sequence({der::octetString(salt), iterations})});
}

QByteArray pbes2Algorithm(const QByteArray &iterations)
{
    const QByteArray prf = der::sequence({der::oid("1.2.840.113549.2.9"), der::null()});
    const QByteArray kdf =
        der::sequence({der::oid("1.2.840.113549.1.5.12"), der::sequence({der::octetString(salt), iterations, prf})});
    const QByteArray cipher =
        der::sequence({der::oid("2.16.840.1.101.3.4.1.42"), der::octetString(QByteArray(16, '\x2a'))});
    return der::sequence({der::oid("1.2.840.113549.1.5.13"), der::sequence({kdf, cipher})});
}

// rc2Version is written unchanged as RC2's coded version, which is not a key length: 58 stands for
// 128 effective bits.
QByteArray pbes2Rc2Algorithm(int rc2Version)
{
    const QByteArray prf = der::sequence({der::oid("1.2.840.113549.2.9"), der::null()});
    const QByteArray kdf = der::sequence(
        {der::oid("1.2.840.113549.1.5.12"), der::sequence({der::octetString(salt), der::integer(2048), prf})});
    const QByteArray cipher = der::sequence(
        {der::oid("1.2.840.113549.3.2"),
         der::sequence({der::integer(rc2Version), der::octetString(QByteArray("\x11\x22\x33\x44\x55\x66\x77\x88", 8))})});
    return der::sequence({der::oid("1.2.840.113549.1.5.13"), der::sequence({kdf, cipher})});
}

namespace {

// Serves both directions, with encrypt as 1 or 0. An empty result means that the algorithm did not
// parse or OpenSSL refused, but decrypting to an empty plaintext looks the same.
QByteArray pbeCrypt(const QByteArray &algorithm, const QByteArray &input, const QString &password, int encrypt)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(algorithm.constData());
    const testsupport::X509AlgorPtr parsed(d2i_X509_ALGOR(nullptr, &in, algorithm.size()));
    const QByteArray pass = password.toUtf8();
    unsigned char *out = nullptr;
    int outLength = 0;
    QByteArray result;
    if (parsed
        && PKCS12_pbe_crypt_ex(parsed.get(), pass.constData(), pass.size(),
                               reinterpret_cast<const unsigned char *>(input.constData()), input.size(), &out,
                               &outLength, encrypt, nullptr, nullptr))
        result = QByteArray(reinterpret_cast<const char *>(out), outLength);
    OPENSSL_free(out);
    // A failed decryption would otherwise leave entries in this thread's error queue for later
    // OpenSSL calls to find.
    ERR_clear_error();
    return result;
}

} // namespace

QByteArray pbeEncrypt(const QByteArray &algorithm, const QByteArray &plaintext, const QString &password)
{
    return pbeCrypt(algorithm, plaintext, password, 1);
}

QByteArray pbeDecrypt(const QByteArray &algorithm, const QByteArray &ciphertext, const QString &password)
{
    return pbeCrypt(algorithm, ciphertext, password, 0);
}

QByteArray encryptedKeyInfo(const QByteArray &algorithm, const QByteArray &ciphertext)
{
    return der::sequence({algorithm, der::octetString(ciphertext)});
}

// With no salt given OpenSSL draws a random one, so unlike pbeEncrypt's the result differs from
// call to call. The null cipher leaves the choice to the PBE's NID.
QByteArray encryptKey(const QByteArray &pkcs8, const QString &password, int iterations)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(pkcs8.constData());
    const testsupport::PrivateKeyInfoPtr key(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, pkcs8.size()));
    const QByteArray pass = password.toUtf8();
    const testsupport::X509SigPtr sealed(key ? PKCS8_encrypt(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, nullptr,
                                                             pass.constData(), pass.size(), nullptr, 0, iterations,
                                                             key.get())
                                             : nullptr);
    const QByteArray result = testsupport::derOf<X509_SIG, i2d_X509_SIG>(sealed.get());
    ERR_clear_error();
    return result;
}

// The digest OID is fixed to match the SHA-1 that pfx uses; mac may be any bytes, and iterations
// is encoded DER as in pbes1Algorithm.
QByteArray macData(const QByteArray &mac, const QByteArray &macSalt, const QByteArray &iterations)
{
    const QByteArray digestInfo =
        der::sequence({der::sequence({der::oid("1.3.14.3.2.26"), der::null()}), der::octetString(mac)});
    return der::sequence({digestInfo, der::octetString(macSalt), iterations});
}

// An empty macDataDer gives a file without a MAC.
QByteArray pfxWithMacData(const QByteArray &authenticatedSafe, const QByteArray &macDataDer)
{
    QList<QByteArray> parts{der::integer(3), dataSafe(authenticatedSafe)};
    if (!macDataDer.isEmpty())
        parts << macDataDer;
    return der::sequence(parts);
}

QByteArray pfx(const QByteArray &authenticatedSafe, const QString &password, int macIterations)
{
    const QByteArray pass = password.toUtf8();
    unsigned char key[20];
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    // The key derivation takes a non-const pointer; data() detaches this copy, so the shared salt
    // cannot be altered.
    QByteArray saltCopy = salt;
    PKCS12_key_gen_utf8(pass.constData(), pass.size(), reinterpret_cast<unsigned char *>(saltCopy.data()),
                        saltCopy.size(), PKCS12_MAC_ID, macIterations, sizeof key, key, EVP_sha1());
    // The MAC covers the authenticated safe's own bytes, without the octet string header that
    // dataSafe puts before them.
    HMAC(EVP_sha1(), key, sizeof key, reinterpret_cast<const unsigned char *>(authenticatedSafe.constData()),
         size_t(authenticatedSafe.size()), mac, &macLength);
    const QByteArray macBytes(reinterpret_cast<const char *>(mac), int(macLength));
    // The salt and count written here must be those the key was derived with, or a reader would
    // compute another MAC.
    return pfxWithMacData(authenticatedSafe, macData(macBytes, salt, der::integer(macIterations)));
}

} // namespace craft
