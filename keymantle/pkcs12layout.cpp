/*
 * Builds the outer DER layers of a PKCS#12 file around payloads that are already encoded or
 * encrypted. Small parts such as versions, object identifiers and algorithms go through OpenSSL's
 * encoders first, because their sizes feed the lengths above them. Each builder then works from
 * the innermost header outwards, a length being the sum of the headers and contents below it, and
 * afterwards writes from the outermost header inwards. The caller's buffer is not touched until
 * the last length has been accepted, so a builder that returns false leaves it as it was.
 */
#include "pkcs12layout_p.h"

#include <climits>

#include <openssl/objects.h>

#include "derencoding_p.h"
#include "opensslptr_p.h"

namespace keymantle {

namespace {

// The OpenSSL i2d function is a template argument, so one body serves several types; out gains
// bytes only when the encoding succeeded.
template <class T, int (*encode)(const T *, unsigned char **)>
bool appendEncoded(const T *object, QByteArray &out)
{
    SecretBytes der;
    if (!encodeDer<T, encode>(object, der))
        return false;
    out.append(reinterpret_cast<const char *>(der.data()), int(der.size()));
    return true;
}

bool objectDer(int nid, QByteArray &out)
{
    out.clear();
    return appendEncoded<ASN1_OBJECT, i2d_ASN1_OBJECT>(OBJ_nid2obj(nid), out);
}

bool integerDer(int64_t value, QByteArray &out)
{
    Asn1StringPtr number(ASN1_INTEGER_new());
    out.clear();
    return number && ASN1_INTEGER_set_int64(number.get(), value) == 1
        && appendEncoded<ASN1_INTEGER, i2d_ASN1_INTEGER>(number.get(), out);
}

void append(QByteArray &out, const DerHeader &header)
{
    out.append(reinterpret_cast<const char *>(header.bytes), int(header.size));
}

} // namespace

bool derHeader(bool constructed, std::size_t length, int tag, int xclass, DerHeader &out)
{
    // ASN1_put_object takes an int length. Half of INT_MAX leaves room for the headers added on
    // top, and each enclosing length passes this test again.
    if (length > std::size_t(INT_MAX / 2))
        return false;
    // Low tag numbers take one octet and lengths up to this limit at most five, so sixteen bytes
    // suffice; 300 content octets in an OCTET STRING give 04 82 01 2C, size 4.
    unsigned char *cursor = out.bytes;
    ASN1_put_object(&cursor, constructed ? 1 : 0, int(length), tag, xclass);
    out.size = std::size_t(cursor - out.bytes);
    return true;
}

bool appendDerHeader(SecretBytes &out, bool constructed, std::size_t length, int tag, int xclass)
{
    DerHeader encoded;
    if (!derHeader(constructed, length, tag, xclass, encoded))
        return false;
    out.append(encoded.bytes, encoded.size);
    return true;
}

// With version 3, an authSafe of 300 bytes and no MAC: octets is 4 bytes, so explicitLength is
// 304; the 11-byte data OID and a 4-byte tag header bring infoLength to 319; the version's 3 bytes
// and info's 4 make length 326, and the whole file takes 330.
bool pfxDer(int64_t version, const SecretBytes &authSafe, const KM_MAC_DATA *macData, QByteArray &out)
{
    QByteArray versionDer;
    QByteArray dataOid;
    QByteArray macDer;
    // Without macData, macDer stays empty, which adds nothing to the length and leaves the
    // optional field out.
    if (!integerDer(version, versionDer) || !objectDer(NID_pkcs7_data, dataOid)
        || (macData && !appendEncoded<KM_MAC_DATA, i2d_KM_MAC_DATA>(macData, macDer)))
        return false;
    DerHeader octets;
    DerHeader explicitTag;
    DerHeader info;
    DerHeader sequence;
    const std::size_t octetsLength = authSafe.size();
    if (!derHeader(false, octetsLength, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, octets))
        return false;
    const std::size_t explicitLength = octets.size + octetsLength;
    if (!derHeader(true, explicitLength, 0, V_ASN1_CONTEXT_SPECIFIC, explicitTag))
        return false;
    const std::size_t infoLength = std::size_t(dataOid.size()) + explicitTag.size + explicitLength;
    if (!derHeader(true, infoLength, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, info))
        return false;
    const std::size_t length = std::size_t(versionDer.size()) + info.size + infoLength + std::size_t(macDer.size());
    if (!derHeader(true, length, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, sequence))
        return false;
    out.clear();
    out.reserve(int(sequence.size + length));
    append(out, sequence);
    out.append(versionDer);
    append(out, info);
    out.append(dataOid);
    append(out, explicitTag);
    append(out, octets);
    out.append(reinterpret_cast<const char *>(authSafe.data()), int(authSafe.size()));
    out.append(macDer);
    return true;
}

bool encryptedDataContentInfo(int64_t version, const X509_ALGOR *algorithm, const QByteArray &ciphertext,
                              SecretBytes &der)
{
    QByteArray versionDer;
    QByteArray dataOid;
    QByteArray encryptedOid;
    QByteArray algorithmDer;
    if (!integerDer(version, versionDer) || !objectDer(NID_pkcs7_data, dataOid)
        || !objectDer(NID_pkcs7_encrypted, encryptedOid)
        || !appendEncoded<X509_ALGOR, i2d_X509_ALGOR>(algorithm, algorithmDer))
        return false;
    DerHeader content;
    DerHeader contentInfo;
    DerHeader data;
    DerHeader explicitTag;
    DerHeader info;
    // The ciphertext sits under [0] IMPLICIT, so this header replaces the OCTET STRING's own and
    // is primitive (80), while the explicit tag further out is constructed (A0).
    const std::size_t contentLength = std::size_t(ciphertext.size());
    if (!derHeader(false, contentLength, 0, V_ASN1_CONTEXT_SPECIFIC, content))
        return false;
    const std::size_t contentInfoLength
        = std::size_t(dataOid.size() + algorithmDer.size()) + content.size + contentLength;
    if (!derHeader(true, contentInfoLength, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, contentInfo))
        return false;
    const std::size_t dataLength = std::size_t(versionDer.size()) + contentInfo.size + contentInfoLength;
    // The second call reads data.size, which the first one fills in, so their order matters.
    if (!derHeader(true, dataLength, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, data)
        || !derHeader(true, data.size + dataLength, 0, V_ASN1_CONTEXT_SPECIFIC, explicitTag))
        return false;
    const std::size_t infoLength = std::size_t(encryptedOid.size()) + explicitTag.size + data.size + dataLength;
    if (!derHeader(true, infoLength, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, info))
        return false;
    // Gathering the small parts first gives the exact size to reserve before the large ciphertext
    // is appended.
    QByteArray head;
    append(head, info);
    head.append(encryptedOid);
    append(head, explicitTag);
    append(head, data);
    head.append(versionDer);
    append(head, contentInfo);
    head.append(dataOid);
    head.append(algorithmDer);
    append(head, content);
    der.clear();
    der.reserve(std::size_t(head.size()) + contentLength);
    der.append(reinterpret_cast<const unsigned char *>(head.constData()), std::size_t(head.size()));
    der.append(reinterpret_cast<const unsigned char *>(ciphertext.constData()), contentLength);
    return true;
}

bool dataContentInfo(const SecretBytes &safeContents, SecretBytes &der)
{
    QByteArray dataOid;
    DerHeader octets;
    DerHeader explicitTag;
    DerHeader sequence;
    if (!objectDer(NID_pkcs7_data, dataOid)
        || !derHeader(false, safeContents.size(), V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, octets))
        return false;
    const std::size_t inner = octets.size + safeContents.size();
    if (!derHeader(true, inner, 0, V_ASN1_CONTEXT_SPECIFIC, explicitTag)
        || !derHeader(true, std::size_t(dataOid.size()) + explicitTag.size + inner, V_ASN1_SEQUENCE,
                      V_ASN1_UNIVERSAL, sequence))
        return false;
    // The clearing comes before safeContents is appended, so der must be a different object.
    der.clear();
    der.reserve(sequence.size + std::size_t(dataOid.size()) + explicitTag.size + inner);
    der.append(sequence.bytes, sequence.size);
    der.append(reinterpret_cast<const unsigned char *>(dataOid.constData()), std::size_t(dataOid.size()));
    der.append(explicitTag.bytes, explicitTag.size);
    der.append(octets.bytes, octets.size);
    der.append(safeContents);
    return true;
}

} // namespace keymantle
