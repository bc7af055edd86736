#include "pkcs12reader.h"

#include <utility>
#include <vector>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "derencoding.h"
#include "keystorelimits.h"
#include "pkcs12asn1.h"
#include "schemefields.h"

namespace keymantle {

namespace {

SecretBytes secretOctets(const ASN1_STRING *string)
{
    return SecretBytes(ASN1_STRING_get0_data(string), std::size_t(ASN1_STRING_length(string)));
}

bool encodeObject(const ASN1_OBJECT *object, SecretBytes &der)
{
    unsigned char *encoded = nullptr;
    const int length = i2d_ASN1_OBJECT(object, &encoded);
    if (length <= 0)
        return false;
    der = SecretBytes(encoded, std::size_t(length));
    OPENSSL_free(encoded);
    return true;
}

SequenceAnyPtr decodeSequenceOfAny(const unsigned char *data, std::size_t size)
{
    if (size > std::size_t(LONG_MAX))
        return nullptr;
    const unsigned char *cursor = data;
    SequenceAnyPtr sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, long(size)));
    if (sequence && cursor != data + size)
        sequence.reset();
    return sequence;
}

// EncryptedPrivateKeyInfo ::= SEQUENCE { encryptionAlgorithm, encryptedData OCTET STRING }
Status readEncryptedPrivateKeyInfo(const SecretBytes &der, std::unique_ptr<EncryptedElement> &element)
{
    X509SigPtr info = decodeWhole<X509_SIG, d2i_X509_SIG, X509_SIG_free>(der.data(), der.size());
    if (!info)
        return Status::damaged();
    const X509_ALGOR *algorithm = nullptr;
    const ASN1_OCTET_STRING *data = nullptr;
    X509_SIG_get0(info.get(), &algorithm, &data);
    auto result = std::make_unique<EncryptedElement>();
    result->holds = EncryptedElement::Holds::PrivateKeyInfo;
    const Status status = PbeScheme::fromAlgorithm(algorithm, result->scheme);
    if (!status.isOk())
        return status;
    result->ciphertext = octets(data);
    element = std::move(result);
    return Status::ok();
}

Status readBag(const unsigned char *der, std::size_t size, int depth, SafeBagModel &bag)
{
    SafeBagPtr parsed = decodeWhole<KM_SAFE_BAG, d2i_KM_SAFE_BAG, KM_SAFE_BAG_free>(der, size);
    if (!parsed || !encodeObject(parsed->bagId, bag.bagId))
        return Status::damaged();
    bag.hasAttributes = parsed->attributes != nullptr;
    for (int i = 0; bag.hasAttributes && i < sk_ASN1_TYPE_num(parsed->attributes); ++i) {
        SecretBytes attribute;
        const ASN1_TYPE *value = sk_ASN1_TYPE_value(parsed->attributes, i);
        if (value->type != V_ASN1_SEQUENCE || !anyToDer(value, attribute))
            return Status::damaged();
        bag.attributes.push_back(std::move(attribute));
    }

    SecretBytes value;
    switch (OBJ_obj2nid(parsed->bagId)) {
    case NID_pkcs8ShroudedKeyBag:
        if (parsed->value->type != V_ASN1_SEQUENCE || !anyToDer(parsed->value, value))
            return Status::damaged();
        bag.kind = SafeBagModel::Kind::ShroudedKey;
        return readEncryptedPrivateKeyInfo(value, bag.element);
    case NID_safeContentsBag:
        if (parsed->value->type != V_ASN1_SEQUENCE || !anyToDer(parsed->value, value))
            return Status::damaged();
        bag.kind = SafeBagModel::Kind::NestedContents;
        bag.nested = std::make_unique<SafeContentsModel>();
        return readSafeContents(value, depth + 1, *bag.nested);
    case NID_secretBag: {
        if (parsed->value->type != V_ASN1_SEQUENCE || !anyToDer(parsed->value, value))
            return Status::damaged();
        SecretBagPtr secret = decodeWhole<KM_SECRET_BAG, d2i_KM_SECRET_BAG, KM_SECRET_BAG_free>(value.data(),
                                                                                             value.size());
        if (!secret)
            return Status::damaged();
        // Java keeps secret keys as an encrypted PKCS#8 structure in here.
        if (OBJ_obj2nid(secret->typeId) == NID_pkcs8ShroudedKeyBag
            && secret->value->type == V_ASN1_OCTET_STRING) {
            if (!encodeObject(secret->typeId, bag.secretTypeId))
                return Status::damaged();
            bag.kind = SafeBagModel::Kind::ShroudedSecret;
            return readEncryptedPrivateKeyInfo(secretOctets(secret->value->value.octet_string), bag.element);
        }
        break;
    }
    default:
        break;
    }
    bag.kind = SafeBagModel::Kind::Opaque;
    bag.der = SecretBytes(der, size);
    return Status::ok();
}

// The members of a SEQUENCE that is DER throughout, each a SEQUENCE itself,
// found in place; false if it is anything else.
using Members = std::vector<std::pair<const unsigned char *, std::size_t>>;

bool derSequenceOfSequences(const unsigned char *der, std::size_t size, Members &members)
{
    if (!isDerElement(der, size))
        return false;
    const unsigned char *cursor = der;
    const unsigned char *const end = der + size;
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const int flags = ASN1_get_object(&cursor, &length, &tag, &xclass, long(size));
    if (!(flags & V_ASN1_CONSTRUCTED) || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL)
        return false;
    while (cursor < end) {
        const unsigned char *start = cursor;
        const int memberFlags = ASN1_get_object(&cursor, &length, &tag, &xclass, long(end - cursor));
        if (!(memberFlags & V_ASN1_CONSTRUCTED) || tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL)
            return false;
        cursor += length;
        members.emplace_back(start, std::size_t(cursor - start));
    }
    return true;
}

Status readEncryptedData(const ASN1_TYPE *content, std::unique_ptr<EncryptedElement> &element, int64_t &version)
{
    SecretBytes der;
    if (!content || content->type != V_ASN1_SEQUENCE)
        return Status::damaged();
    const unsigned char *encoded = content->value.sequence->data;
    std::size_t size = std::size_t(content->value.sequence->length);
    if (!isDerElement(encoded, size)) {
        if (!anyToDer(content, der))
            return Status::damaged();
        encoded = der.data();
        size = der.size();
    }
    EncryptedDataPtr encrypted
        = decodeWhole<KM_ENCRYPTED_DATA, d2i_KM_ENCRYPTED_DATA, KM_ENCRYPTED_DATA_free>(encoded, size);
    if (!encrypted || ASN1_INTEGER_get_int64(&version, encrypted->version) != 1)
        return Status::damaged();
    const KM_ENCRYPTED_CONTENT_INFO *info = encrypted->content;
    if (OBJ_obj2nid(info->contentType) != NID_pkcs7_data || !info->encryptedContent)
        return Status::damaged();
    auto result = std::make_unique<EncryptedElement>();
    result->holds = EncryptedElement::Holds::SafeContents;
    const Status status = PbeScheme::fromAlgorithm(info->algorithm, result->scheme);
    if (!status.isOk())
        return status;
    result->ciphertext = octets(info->encryptedContent);
    element = std::move(result);
    return Status::ok();
}

Status readAuthenticatedSafe(const QByteArray &authSafe, Pkcs12Model &model)
{
    const auto *data = reinterpret_cast<const unsigned char *>(authSafe.constData());
    const std::size_t size = std::size_t(authSafe.size());
    // As for bags: a DER sequence is read where it lies, anything else rewritten first.
    Members members;
    std::vector<SecretBytes> rewritten;
    if (!derSequenceOfSequences(data, size, members)) {
        SequenceAnyPtr entries = decodeSequenceOfAny(data, size);
        if (!entries)
            return Status::damaged();
        members.clear();
        for (int i = 0; i < sk_ASN1_TYPE_num(entries.get()); ++i) {
            SecretBytes der;
            const ASN1_TYPE *value = sk_ASN1_TYPE_value(entries.get(), i);
            if (value->type != V_ASN1_SEQUENCE || !anyToDer(value, der))
                return Status::damaged();
            rewritten.push_back(std::move(der));
        }
        for (const SecretBytes &der : rewritten)
            members.emplace_back(der.data(), der.size());
    }
    for (const auto &member : members) {
        ContentInfoPtr info
            = decodeWhole<KM_CONTENT_INFO, d2i_KM_CONTENT_INFO, KM_CONTENT_INFO_free>(member.first, member.second);
        if (!info)
            return Status::damaged();
        AuthSafeEntry entry;
        Status status;
        switch (OBJ_obj2nid(info->type)) {
        case NID_pkcs7_data:
            if (!info->content || info->content->type != V_ASN1_OCTET_STRING)
                return Status::damaged();
            status = readSafeContents(secretOctets(info->content->value.octet_string), 0, entry.contents);
            break;
        case NID_pkcs7_encrypted:
            status = readEncryptedData(info->content, entry.element, entry.encryptedDataVersion);
            break;
        case NID_pkcs7_enveloped:
            return Status::unsupported(QStringLiteral("cifrado con clave pública"));
        default:
            return Status::damaged();
        }
        if (!status.isOk())
            return status;
        model.entries.push_back(std::move(entry));
    }
    return Status::ok();
}

} // namespace

Status readSafeContents(const SecretBytes &der, int depth, SafeContentsModel &contents)
{
    if (depth > kMaxNesting)
        return Status::damaged();
    // Most safes are DER already: their bags are read where they lie.
    Members members;
    if (derSequenceOfSequences(der.data(), der.size(), members)) {
        contents.bags.reserve(members.size());
        for (const auto &member : members) {
            SafeBagModel bag;
            const Status status = readBag(member.first, member.second, depth, bag);
            if (!status.isOk())
                return status;
            contents.bags.push_back(std::move(bag));
        }
        return Status::ok();
    }
    SequenceAnyPtr bags = decodeSequenceOfAny(der.data(), der.size());
    if (!bags)
        return Status::damaged();
    const int count = sk_ASN1_TYPE_num(bags.get());
    contents.bags.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        SafeBagModel bag;
        SecretBytes bagDer;
        const ASN1_TYPE *value = sk_ASN1_TYPE_value(bags.get(), i);
        if (value->type != V_ASN1_SEQUENCE || !anyToDer(value, bagDer))
            return Status::damaged();
        const Status status = readBag(bagDer.data(), bagDer.size(), depth, bag);
        if (!status.isOk())
            return status;
        contents.bags.push_back(std::move(bag));
    }
    return Status::ok();
}

bool plaintextHasExpectedShape(EncryptedElement::Holds holds, const SecretBytes &plaintext)
{
    if (holds == EncryptedElement::Holds::PrivateKeyInfo) {
        return bool(decodeWhole<PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>(
            plaintext.data(), plaintext.size()));
    }
    SequenceAnyPtr bags = decodeSequenceOfAny(plaintext.data(), plaintext.size());
    if (!bags)
        return false;
    for (int i = 0; i < sk_ASN1_TYPE_num(bags.get()); ++i) {
        const ASN1_TYPE *value = sk_ASN1_TYPE_value(bags.get(), i);
        if (value->type != V_ASN1_SEQUENCE)
            return false;
        const unsigned char *cursor = value->value.sequence->data;
        SafeBagPtr bag(d2i_KM_SAFE_BAG(nullptr, &cursor, value->value.sequence->length));
        if (!bag || cursor != value->value.sequence->data + value->value.sequence->length)
            return false;
    }
    return true;
}

Status readPkcs12(const unsigned char *data, std::size_t size, Pkcs12Model &model)
{
    PfxPtr pfx = decodeWhole<KM_PFX, d2i_KM_PFX, KM_PFX_free>(data, size);
    if (!pfx || ASN1_INTEGER_get_int64(&model.version, pfx->version) != 1 || model.version != 3)
        return Status::damaged();
    const int type = OBJ_obj2nid(pfx->authSafe->type);
    if (type == NID_pkcs7_signed)
        return Status::unsupported(QStringLiteral("firma con clave pública"));
    if (type != NID_pkcs7_data || !pfx->authSafe->content
        || pfx->authSafe->content->type != V_ASN1_OCTET_STRING)
        return Status::damaged();
    model.authSafe = octets(pfx->authSafe->content->value.octet_string);
    const Status contents = readAuthenticatedSafe(model.authSafe, model);
    if (!contents.isOk())
        return contents;
    if (pfx->macData) {
        MacScheme mac;
        const Status status = MacScheme::fromMacData(pfx->macData, mac);
        if (!status.isOk())
            return status;
        model.mac = std::move(mac);
    }
    return Status::ok();
}

} // namespace keymantle
