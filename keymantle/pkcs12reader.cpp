#include "pkcs12reader_p.h"

#include <algorithm>
#include <iterator>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "derencoding_p.h"
#include "keystorelimits_p.h"
#include "pkcs12asn1_p.h"
#include "schemefields_p.h"

namespace keymantle {

namespace {

SecretBytes secretOctets(const ASN1_STRING *string)
{
    return SecretBytes(ASN1_STRING_get0_data(string), std::size_t(ASN1_STRING_length(string)));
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
// Each encrypted part costs a derivation and a model of its own: their number is bounded.
Status countEncryptedPart(std::size_t &encryptedParts)
{
    if (++encryptedParts > kMaxEncryptedParts)
        return Status::tooManyEncryptedParts(kMaxEncryptedParts);
    return Status::ok();
}

Status readEncryptedPrivateKeyInfo(const SecretBytes &der, std::unique_ptr<EncryptedElement> &element,
                                   std::size_t &encryptedParts)
{
    const Status counted = countEncryptedPart(encryptedParts);
    if (!counted.isOk())
        return counted;
    X509SigPtr info = decodeWhole<X509_SIG, d2i_X509_SIG, X509_SIG_free>(der.data(), der.size());
    DerElement whole;
    DerElement parts[2];
    int count = 0;
    if (!info || !readWholeDerElement(der.data(), der.size(), whole) || !derChildren(whole, parts, 2, count)
        || count != 2)
        return Status::damaged();
    const X509_ALGOR *algorithm = nullptr;
    const ASN1_OCTET_STRING *data = nullptr;
    X509_SIG_get0(info.get(), &algorithm, &data);
    auto result = std::make_unique<EncryptedElement>();
    result->holds = EncryptedElement::Holds::PrivateKeyInfo;
    const Status status = PbeScheme::fromDer(parts[0].start, parts[0].size, result->scheme);
    if (!status.isOk())
        return status;
    result->ciphertext = octets(data);
    element = std::move(result);
    return Status::ok();
}

// Copied bytes must hold nothing the old password still opens: no password-based
// encryption identifier (PKCS#5 or PKCS#12 PBE, RFC 8018 appendix A, RFC 7292
// appendix C) may occur in them, at any depth or wrapping.
bool holdsPasswordEncryption(const unsigned char *begin, std::size_t size)
{
    static const unsigned char pkcs5[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05};
    static const unsigned char pkcs12Pbe[] = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};
    const unsigned char *end = begin + size;
    return std::search(begin, end, std::begin(pkcs5), std::end(pkcs5)) != end
        || std::search(begin, end, std::begin(pkcs12Pbe), std::end(pkcs12Pbe)) != end;
}

// The bag types read for what they hold, by their OID's content octets (RFC 7292 4.2).
enum class BagType { Other, ShroudedKey, Secret, SafeContents };

BagType bagTypeOf(const DerElement &oid)
{
    static const unsigned char prefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01};
    if (oid.contentSize != sizeof prefix + 1 || !std::equal(std::begin(prefix), std::end(prefix), oid.content))
        return BagType::Other;
    switch (oid.content[sizeof prefix]) {
    case 2:
        return BagType::ShroudedKey;
    case 5:
        return BagType::Secret;
    case 6:
        return BagType::SafeContents;
    }
    return BagType::Other;
}

// SafeBag ::= SEQUENCE { bagId OID, bagValue [0] EXPLICIT ANY, bagAttributes SET OF Attribute OPTIONAL },
// checked without decoding, so that a bag kept as it is costs no allocation.
bool readBagShape(const DerElement &bag, DerElement &oid, DerElement &value)
{
    DerElement parts[3];
    int count = 0;
    if (!bag.is(V_ASN1_SEQUENCE, true) || !derChildren(bag, parts, 3, count) || count < 2)
        return false;
    DerElement inner;
    int innerCount = 0;
    if (!parts[0].is(V_ASN1_OBJECT, false) || parts[0].contentSize == 0 || parts[1].tagClass != V_ASN1_CONTEXT_SPECIFIC
        || parts[1].tag != 0 || !derChildren(parts[1], &inner, 1, innerCount) || innerCount != 1)
        return false;
    if (count == 3) {
        if (!parts[2].is(V_ASN1_SET, true))
            return false;
        const unsigned char *cursor = parts[2].content;
        const unsigned char *end = cursor + parts[2].contentSize;
        DerElement attribute;
        while (cursor < end) {
            if (!readDerElement(cursor, end, attribute) || !attribute.is(V_ASN1_SEQUENCE, true))
                return false;
        }
    }
    oid = parts[0];
    value = inner;
    return true;
}

Status readRichBag(const DerElement &element, BagType type, const DerElement &valueElement, int depth,
                   SafeBagModel &bag, std::size_t &encryptedParts)
{
    SafeBagPtr parsed = decodeWhole<KM_SAFE_BAG, d2i_KM_SAFE_BAG, KM_SAFE_BAG_free>(element.start, element.size);
    if (!parsed || !encodeDer<ASN1_OBJECT, i2d_ASN1_OBJECT>(parsed->bagId, bag.bagId))
        return Status::damaged();
    bag.hasAttributes = parsed->attributes != nullptr;
    for (int i = 0; bag.hasAttributes && i < sk_ASN1_TYPE_num(parsed->attributes); ++i) {
        SecretBytes attribute;
        const ASN1_TYPE *value = sk_ASN1_TYPE_value(parsed->attributes, i);
        if (value->type != V_ASN1_SEQUENCE || !anyToDer(value, attribute))
            return Status::damaged();
        if (holdsPasswordEncryption(attribute.data(), attribute.size()))
            return Status::encryptedPartNotReprotected();
        bag.attributes.push_back(std::move(attribute));
    }

    switch (type) {
    case BagType::ShroudedKey:
        if (!valueElement.is(V_ASN1_SEQUENCE, true))
            return Status::damaged();
        bag.kind = SafeBagModel::Kind::ShroudedKey;
        return readEncryptedPrivateKeyInfo(SecretBytes(valueElement.start, valueElement.size), bag.element,
                                           encryptedParts);
    case BagType::SafeContents:
        bag.kind = SafeBagModel::Kind::NestedContents;
        bag.nested = std::make_unique<SafeContentsModel>();
        return readSafeContents(valueElement.start, valueElement.size, depth + 1, *bag.nested, encryptedParts);
    default: {
        SecretBagPtr secret = decodeWhole<KM_SECRET_BAG, d2i_KM_SECRET_BAG, KM_SECRET_BAG_free>(valueElement.start,
                                                                                             valueElement.size);
        if (!secret)
            return Status::damaged();
        // Java wraps the encrypted PKCS#8 structure in an OCTET STRING; RFC 7292 puts it here as it is.
        SecretBytes keyInfo;
        if (secret->value->type == V_ASN1_OCTET_STRING)
            keyInfo = secretOctets(secret->value->value.octet_string);
        else if (secret->value->type != V_ASN1_SEQUENCE || !anyToDer(secret->value, keyInfo))
            return Status::damaged();
        if (!encodeDer<ASN1_OBJECT, i2d_ASN1_OBJECT>(secret->typeId, bag.secretTypeId))
            return Status::damaged();
        bag.kind = SafeBagModel::Kind::ShroudedSecret;
        bag.secretValueWrapped = secret->value->type == V_ASN1_OCTET_STRING;
        return readEncryptedPrivateKeyInfo(keyInfo, bag.element, encryptedParts);
    }
    }
}

// Whether the secret bag's SecretBag names an encrypted PKCS#8 key; anything
// else in a secret bag is kept as it is.
bool holdsShroudedSecret(const DerElement &value)
{
    DerElement parts[2];
    int count = 0;
    static const unsigned char shrouded[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};
    // Some writers put a bare OCTET STRING here: nothing to re-protect.
    return value.is(V_ASN1_SEQUENCE, true) && derChildren(value, parts, 2, count) && count >= 1
        && parts[0].is(V_ASN1_OBJECT, false) && parts[0].contentSize == sizeof shrouded
        && std::equal(std::begin(shrouded), std::end(shrouded), parts[0].content);
}

bool holdsElements(SafeContentsModel &contents)
{
    std::vector<EncryptedElement *> elements;
    collectElements(contents, elements);
    return !elements.empty();
}

void appendToRun(std::vector<SafeBagModel> &bags, const DerElement &element)
{
    if (!bags.empty() && bags.back().kind == SafeBagModel::Kind::Opaque
        && bags.back().run + bags.back().runSize == element.start) {
        bags.back().runSize += element.size;
        ++bags.back().runCount;
        return;
    }
    SafeBagModel bag;
    bag.run = element.start;
    bag.runSize = element.size;
    bag.runCount = 1;
    bags.push_back(std::move(bag));
}

Status readEncryptedData(const ASN1_TYPE *content, const DerElement &contentElement,
                         std::unique_ptr<EncryptedElement> &element, int64_t &version, std::size_t &encryptedParts)
{
    const Status counted = countEncryptedPart(encryptedParts);
    if (!counted.isOk())
        return counted;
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
    DerElement encryptedData;
    DerElement fields[2];
    DerElement infoFields[3];
    int fieldCount = 0;
    if (!readWholeDerElement(encoded, size, encryptedData) || !derChildren(encryptedData, fields, 2, fieldCount)
        || fieldCount != 2 || !derChildren(fields[1], infoFields, 3, fieldCount) || fieldCount != 3)
        return Status::damaged();
    auto result = std::make_unique<EncryptedElement>();
    result->holds = EncryptedElement::Holds::SafeContents;
    const Status status = PbeScheme::fromDer(infoFields[1].start, infoFields[1].size, result->scheme);
    if (!status.isOk())
        return status;
    // EncryptedData { version, EncryptedContentInfo { type, algorithm, [0] IMPLICIT ciphertext } }:
    // a view of the ciphertext where it lies in one piece.
    DerElement data[2];
    DerElement parts[3];
    int count = 0;
    if (contentElement.start && derChildren(contentElement, data, 2, count) && count == 2
        && derChildren(data[1], parts, 3, count) && count == 3 && !parts[2].constructed
        && parts[2].contentSize == std::size_t(ASN1_STRING_length(info->encryptedContent)))
        result->ciphertext = QByteArray::fromRawData(reinterpret_cast<const char *>(parts[2].content),
                                                     int(parts[2].contentSize));
    else
        result->ciphertext = octets(info->encryptedContent);
    element = std::move(result);
    return Status::ok();
}

// ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY }: the content's element.
bool contentOf(const DerElement &info, DerElement &content)
{
    DerElement parts[2];
    int count = 0;
    return derChildren(info, parts, 2, count) && count == 2 && derChildren(parts[1], &content, 1, count)
        && count == 1;
}

// A ContentInfo of type data: a SafeContents in an OCTET STRING, read where
// it lies when `view` shows it in one piece.
Status readDataContent(const ASN1_TYPE *content, const DerElement &view, SafeContentsModel &contents,
                       std::size_t &encryptedParts)
{
    if (!content || content->type != V_ASN1_OCTET_STRING)
        return Status::damaged();
    const ASN1_STRING *octets = content->value.octet_string;
    if (view.start && view.is(V_ASN1_OCTET_STRING, false)
        && view.contentSize == std::size_t(ASN1_STRING_length(octets)))
        return readSafeContents(view.content, view.contentSize, 0, contents, encryptedParts);
    // Kept when already DER; otherwise read into a normalised copy of its own.
    SecretBytes joined = secretOctets(octets);
    if (!isDerElement(joined.data(), joined.size()))
        return readSafeContents(joined.data(), joined.size(), 0, contents, encryptedParts);
    contents.owned = std::move(joined);
    return readSafeContents(contents.owned.data(), contents.owned.size(), 0, contents, encryptedParts);
}

// One ContentInfo of the authenticated safe, added to the model's entries.
// `inPlace`: its bytes are the file's own, not a normalised copy that goes away.
Status readAuthSafeEntry(const DerElement &infoElement, bool inPlace, Pkcs12Model &model)
{
    ContentInfoPtr info = decodeWhole<KM_CONTENT_INFO, d2i_KM_CONTENT_INFO, KM_CONTENT_INFO_free>(
        infoElement.start, infoElement.size);
    if (!info)
        return Status::damaged();
    DerElement content;
    if (!inPlace || !contentOf(infoElement, content))
        content = DerElement();
    AuthSafeEntry entry;
    Status status;
    switch (OBJ_obj2nid(info->type)) {
    case NID_pkcs7_data:
        status = readDataContent(info->content, content, entry.contents, model.encryptedParts);
        break;
    case NID_pkcs7_encrypted:
        status = readEncryptedData(info->content, content, entry.element, entry.encryptedDataVersion,
                                   model.encryptedParts);
        break;
    case NID_pkcs7_enveloped:
        return Status::publicKeyEncryption();
    default:
        return Status::damaged();
    }
    if (!status.isOk())
        return status;
    model.entries.push_back(std::move(entry));
    return Status::ok();
}

Status readAuthenticatedSafe(const QByteArray &authSafe, Pkcs12Model &model)
{
    const unsigned char *data = reinterpret_cast<const unsigned char *>(authSafe.constData());
    const std::size_t size = std::size_t(authSafe.size());
    SecretBytes normalized;
    if (!isDerElement(data, size)) {
        if (!normalizeToDer(data, size, normalized))
            return Status::damaged();
        data = normalized.data();
    }
    DerElement sequence;
    if (!readWholeDerElement(data, normalized.isEmpty() ? size : normalized.size(), sequence)
        || !sequence.is(V_ASN1_SEQUENCE, true))
        return Status::damaged();
    const unsigned char *cursor = sequence.content;
    const unsigned char *end = cursor + sequence.contentSize;
    while (cursor < end) {
        DerElement infoElement;
        if (!readDerElement(cursor, end, infoElement) || !infoElement.is(V_ASN1_SEQUENCE, true))
            return Status::damaged();
        const Status status = readAuthSafeEntry(infoElement, normalized.isEmpty(), model);
        if (!status.isOk())
            return status;
    }
    return Status::ok();
}

// PFX ::= SEQUENCE { version, authSafe ContentInfo, macData OPTIONAL }: where
// the authenticated safe's octets lie in the file, when they lie in one piece.
bool authSafeView(const unsigned char *data, std::size_t size, std::size_t length, QByteArray &view)
{
    DerElement pfx;
    DerElement parts[3];
    DerElement octets;
    int count = 0;
    if (!readWholeDerElement(data, size, pfx) || !derChildren(pfx, parts, 3, count) || count < 2
        || !contentOf(parts[1], octets) || !octets.is(V_ASN1_OCTET_STRING, false) || octets.contentSize != length)
        return false;
    view = QByteArray::fromRawData(reinterpret_cast<const char *>(octets.content), int(octets.contentSize));
    return true;
}

} // namespace

Status readSafeContents(const unsigned char *data, std::size_t size, int depth, SafeContentsModel &contents,
                        std::size_t &encryptedParts)
{
    if (depth > kMaxNesting)
        return Status::nestingTooDeep(kMaxNesting);
    if (!isDerElement(data, size)) {
        if (!normalizeToDer(data, size, contents.owned))
            return Status::damaged();
        data = contents.owned.data();
        size = contents.owned.size();
    }
    DerElement sequence;
    if (!readWholeDerElement(data, size, sequence) || !sequence.is(V_ASN1_SEQUENCE, true))
        return Status::damaged();
    const unsigned char *cursor = sequence.content;
    const unsigned char *end = cursor + sequence.contentSize;
    while (cursor < end) {
        DerElement element;
        DerElement oid;
        DerElement value;
        if (!readDerElement(cursor, end, element) || !readBagShape(element, oid, value))
            return Status::damaged();
        const BagType type = bagTypeOf(oid);
        if (type == BagType::Other || (type == BagType::Secret && !holdsShroudedSecret(value))) {
            if (holdsPasswordEncryption(element.start, element.size))
                return Status::encryptedPartNotReprotected();
            appendToRun(contents.bags, element);
            continue;
        }
        SafeBagModel bag;
        const Status status = readRichBag(element, type, value, depth, bag, encryptedParts);
        if (!status.isOk())
            return status;
        // A nested safe with nothing encrypted in it is kept as it is, like any other bag.
        if (bag.kind == SafeBagModel::Kind::NestedContents && !holdsElements(*bag.nested))
            appendToRun(contents.bags, element);
        else
            contents.bags.push_back(std::move(bag));
    }
    return Status::ok();
}

std::size_t expectedShapeLength(EncryptedElement::Holds holds, const SecretBytes &plaintext)
{
    if (holds == EncryptedElement::Holds::SafeContents) {
        // The common case, definite lengths, read without decoding each bag.
        const unsigned char *cursor = plaintext.data();
        const unsigned char *end = cursor + plaintext.size();
        DerElement sequence;
        bool shaped = readDerElement(cursor, end, sequence) && sequence.is(V_ASN1_SEQUENCE, true)
            && std::all_of(cursor, end, [](unsigned char byte) { return byte == 0; });
        const unsigned char *bag = sequence.content;
        const unsigned char *bagsEnd = bag + sequence.contentSize;
        DerElement element;
        DerElement oid;
        DerElement value;
        while (shaped && bag < bagsEnd)
            shaped = readDerElement(bag, bagsEnd, element) && readBagShape(element, oid, value);
        if (shaped)
            return sequence.size;
    }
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
        return Status::publicKeySignature();
    if (type != NID_pkcs7_data || !pfx->authSafe->content
        || pfx->authSafe->content->type != V_ASN1_OCTET_STRING)
        return Status::damaged();
    const ASN1_STRING *authSafe = pfx->authSafe->content->value.octet_string;
    if (!authSafeView(data, size, std::size_t(ASN1_STRING_length(authSafe)), model.authSafe))
        model.authSafe = octets(authSafe);
    if (pfx->macData) {
        // The MacData as it lies in the file where the PFX is DER, else as OpenSSL encodes it.
        MacScheme mac;
        DerElement whole;
        DerElement fields[3];
        int count = 0;
        SecretBytes macData;
        if (readWholeDerElement(data, size, whole) && derChildren(whole, fields, 3, count) && count == 3)
            macData = SecretBytes(fields[2].start, fields[2].size);
        else if (!encodeDer<KM_MAC_DATA, i2d_KM_MAC_DATA>(pfx->macData, macData))
            return Status::damaged();
        const Status status = MacScheme::fromDer(macData.data(), macData.size(), mac);
        if (!status.isOk())
            return status;
        model.mac = std::move(mac);
    }
    return Status::ok();
}

Status readPkcs12Contents(Pkcs12Model &model)
{
    return readAuthenticatedSafe(model.authSafe, model);
}

} // namespace keymantle
