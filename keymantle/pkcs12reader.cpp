#include "pkcs12reader.h"

#include <algorithm>
#include <iterator>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "algorithmnames.h"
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

// One SEQUENCE followed by nothing but zero bytes, which some writers leave
// after the plaintext and OpenSSL ignores; length is what the SEQUENCE takes.
SequenceAnyPtr decodeSequenceBeforeZeros(const unsigned char *data, std::size_t size, std::size_t &length)
{
    if (size > std::size_t(LONG_MAX))
        return nullptr;
    const unsigned char *cursor = data;
    SequenceAnyPtr sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, long(size)));
    if (!sequence || !std::all_of(cursor, data + size, [](unsigned char byte) { return byte == 0; }))
        return nullptr;
    length = std::size_t(cursor - data);
    return sequence;
}

bool hasContextTag(const ASN1_TYPE *value, unsigned char number)
{
    if (value->type != V_ASN1_OTHER || ASN1_STRING_length(value->value.asn1_string) < 1)
        return false;
    return (ASN1_STRING_get0_data(value->value.asn1_string)[0] & 0xDF) == (0x80 | number);
}

// PrivateKeyInfo, or its version-2 form OneAsymmetricKey (RFC 5958) with the
// public key attached, which OpenSSL 3.0 does not read but others write.
bool isPrivateKeyInfo(const STACK_OF(ASN1_TYPE) *items)
{
    const int count = sk_ASN1_TYPE_num(items);
    if (count < 3 || count > 5)
        return false;
    const ASN1_TYPE *version = sk_ASN1_TYPE_value(items, 0);
    const ASN1_TYPE *algorithm = sk_ASN1_TYPE_value(items, 1);
    int64_t number = -1;
    if (version->type != V_ASN1_INTEGER || ASN1_INTEGER_get_int64(&number, version->value.integer) != 1
        || (number != 0 && number != 1) || algorithm->type != V_ASN1_SEQUENCE
        || sk_ASN1_TYPE_value(items, 2)->type != V_ASN1_OCTET_STRING)
        return false;
    const unsigned char *cursor = algorithm->value.sequence->data;
    X509AlgorPtr parsed(d2i_X509_ALGOR(nullptr, &cursor, algorithm->value.sequence->length));
    if (!parsed)
        return false;
    int next = 3;
    if (next < count && hasContextTag(sk_ASN1_TYPE_value(items, next), 0))
        ++next;
    if (next < count && number == 1 && hasContextTag(sk_ASN1_TYPE_value(items, next), 1))
        ++next;
    return next == count;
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

// Copied bytes must hold nothing the old password still opens: no password-based
// encryption identifier (PKCS#5 or PKCS#12 PBE, RFC 8018 appendix A, RFC 7292
// appendix C) may occur in them, at any depth or wrapping.
bool holdsPasswordEncryption(const SecretBytes &der)
{
    static const unsigned char pkcs5[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05};
    static const unsigned char pkcs12Pbe[] = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};
    const unsigned char *begin = der.data();
    const unsigned char *end = begin + der.size();
    return std::search(begin, end, std::begin(pkcs5), std::end(pkcs5)) != end
        || std::search(begin, end, std::begin(pkcs12Pbe), std::end(pkcs12Pbe)) != end;
}

Status readBag(const SecretBytes &der, int depth, SafeBagModel &bag)
{
    SafeBagPtr parsed = decodeWhole<KM_SAFE_BAG, d2i_KM_SAFE_BAG, KM_SAFE_BAG_free>(der.data(), der.size());
    if (!parsed || !encodeObject(parsed->bagId, bag.bagId))
        return Status::damaged();
    bag.hasAttributes = parsed->attributes != nullptr;
    for (int i = 0; bag.hasAttributes && i < sk_ASN1_TYPE_num(parsed->attributes); ++i) {
        SecretBytes attribute;
        const ASN1_TYPE *value = sk_ASN1_TYPE_value(parsed->attributes, i);
        if (value->type != V_ASN1_SEQUENCE || !anyToDer(value, attribute))
            return Status::damaged();
        if (holdsPasswordEncryption(attribute))
            return Status::unsupported(encryptedPartNotReprotected());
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
        // Some writers put a bare OCTET STRING here: nothing to re-protect, kept as it is.
        if (parsed->value->type != V_ASN1_SEQUENCE)
            break;
        if (!anyToDer(parsed->value, value))
            return Status::damaged();
        SecretBagPtr secret = decodeWhole<KM_SECRET_BAG, d2i_KM_SECRET_BAG, KM_SECRET_BAG_free>(value.data(),
                                                                                             value.size());
        if (!secret)
            return Status::damaged();
        if (OBJ_obj2nid(secret->typeId) != NID_pkcs8ShroudedKeyBag)
            break;
        // Java wraps the encrypted PKCS#8 structure in an OCTET STRING; RFC 7292 puts it here as it is.
        SecretBytes keyInfo;
        if (secret->value->type == V_ASN1_OCTET_STRING)
            keyInfo = secretOctets(secret->value->value.octet_string);
        else if (secret->value->type != V_ASN1_SEQUENCE || !anyToDer(secret->value, keyInfo))
            return Status::damaged();
        if (!encodeObject(secret->typeId, bag.secretTypeId))
            return Status::damaged();
        bag.kind = SafeBagModel::Kind::ShroudedSecret;
        bag.secretValueWrapped = secret->value->type == V_ASN1_OCTET_STRING;
        return readEncryptedPrivateKeyInfo(keyInfo, bag.element);
    }
    default:
        break;
    }
    if (holdsPasswordEncryption(der))
        return Status::unsupported(encryptedPartNotReprotected());
    bag.kind = SafeBagModel::Kind::Opaque;
    bag.der = der;
    return Status::ok();
}

Status readEncryptedData(const ASN1_TYPE *content, std::unique_ptr<EncryptedElement> &element, int64_t &version)
{
    SecretBytes der;
    if (!content || content->type != V_ASN1_SEQUENCE || !anyToDer(content, der))
        return Status::damaged();
    EncryptedDataPtr encrypted
        = decodeWhole<KM_ENCRYPTED_DATA, d2i_KM_ENCRYPTED_DATA, KM_ENCRYPTED_DATA_free>(der.data(), der.size());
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
    SequenceAnyPtr entries = decodeSequenceOfAny(reinterpret_cast<const unsigned char *>(authSafe.constData()),
                                                 std::size_t(authSafe.size()));
    if (!entries)
        return Status::damaged();
    for (int i = 0; i < sk_ASN1_TYPE_num(entries.get()); ++i) {
        SecretBytes der;
        const ASN1_TYPE *value = sk_ASN1_TYPE_value(entries.get(), i);
        if (value->type != V_ASN1_SEQUENCE || !anyToDer(value, der))
            return Status::damaged();
        ContentInfoPtr info = decodeWhole<KM_CONTENT_INFO, d2i_KM_CONTENT_INFO, KM_CONTENT_INFO_free>(der.data(),
                                                                                                   der.size());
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
        return Status::unsupported(nestingTooDeep(kMaxNesting));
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
        const Status status = readBag(bagDer, depth, bag);
        if (!status.isOk())
            return status;
        contents.bags.push_back(std::move(bag));
    }
    return Status::ok();
}

std::size_t expectedShapeLength(EncryptedElement::Holds holds, const SecretBytes &plaintext)
{
    std::size_t length = 0;
    SequenceAnyPtr items = decodeSequenceBeforeZeros(plaintext.data(), plaintext.size(), length);
    if (!items)
        return 0;
    if (holds == EncryptedElement::Holds::PrivateKeyInfo)
        return isPrivateKeyInfo(items.get()) ? length : 0;
    for (int i = 0; i < sk_ASN1_TYPE_num(items.get()); ++i) {
        const ASN1_TYPE *value = sk_ASN1_TYPE_value(items.get(), i);
        if (value->type != V_ASN1_SEQUENCE)
            return 0;
        const unsigned char *cursor = value->value.sequence->data;
        SafeBagPtr bag(d2i_KM_SAFE_BAG(nullptr, &cursor, value->value.sequence->length));
        if (!bag || cursor != value->value.sequence->data + value->value.sequence->length)
            return 0;
    }
    return length;
}

Status readPkcs12(const unsigned char *data, std::size_t size, Pkcs12Model &model)
{
    if (size > std::size_t(LONG_MAX))
        return Status::damaged();
    const unsigned char *cursor = data;
    PfxPtr pfx(d2i_KM_PFX(nullptr, &cursor, long(size)));
    if (!pfx || ASN1_INTEGER_get_int64(&model.version, pfx->version) != 1 || model.version != 3)
        return Status::damaged();
    // OpenSSL ignores what follows the PFX; a new file could not keep it.
    if (cursor != data + size)
        return Status::trailingData();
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
