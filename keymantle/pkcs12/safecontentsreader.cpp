#include <keymantle/private/pkcs12reader_p.h>

#include <algorithm>
#include <iterator>

#include <keymantle/private/copiedvalues_p.h>
#include <keymantle/private/derencoding_p.h>
#include <keymantle/private/keystorelimits_p.h>

// The bags of a SafeContents (RFC 7292 4.2), read by one walk that keeps views.

namespace keymantle {

namespace {

const unsigned char kShroudedKeyBagOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};

// EncryptedPrivateKeyInfo ::= SEQUENCE { encryptionAlgorithm AlgorithmIdentifier, encryptedData OCTET STRING }
// `element` is its DER; the ciphertext stays a view when `inPlace`.
Status readKeyInfoDer(const DerCursor &element, bool inPlace, std::unique_ptr<EncryptedElement> &out)
{
    DerCursor cursor = element;
    DerCursor info;
    DerCursor algorithm;
    DerCursor ciphertext;
    if (!cursor.getAsn1(kDerSequence, &info) || !cursor.empty() || !info.getAsn1Element(kDerSequence, &algorithm)
        || !info.getAsn1(kDerOctetString, &ciphertext) || !info.empty() || !isDerElement(algorithm))
        return Status::damaged();
    auto result = std::make_unique<EncryptedElement>();
    result->holds = EncryptedElement::Holds::PrivateKeyInfo;
    const Status status = schemeOf(algorithm, result->scheme);
    if (!status.isOk())
        return status;
    result->ciphertext = inPlace ? ciphertext.view() : QByteArray(ciphertext.view().constData(), int(ciphertext.size()));
    out = std::move(result);
    return Status::ok();
}

// `mayBeBer`: the bytes lie inside an OCTET STRING, which no conversion of the
// layer around it reaches.
Status readEncryptedPrivateKeyInfo(const DerCursor &element, bool mayBeBer, std::unique_ptr<EncryptedElement> &out,
                                   ReadContext &context)
{
    const Status counted = countEncryptedPart(context);
    if (!counted.isOk())
        return counted;
    const Status status = readKeyInfoDer(element, true, out);
    SecretBytes der;
    if (!isDamaged(status) || !mayBeBer || !convertedFromBer(element, der))
        return status;
    return readKeyInfoDer(DerCursor(der.data(), der.size()), false, out);
}

// The bag types read for what they hold, by their OID's content octets (RFC 7292 4.2).
enum class BagType { Other, ShroudedKey, Secret, SafeContents };

BagType bagTypeOf(const DerCursor &oid)
{
    static const unsigned char prefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01};
    if (oid.size() != sizeof prefix + 1 || !std::equal(std::begin(prefix), std::end(prefix), oid.data()))
        return BagType::Other;
    switch (oid.data()[sizeof prefix]) {
    case 2:
        return BagType::ShroudedKey;
    case 5:
        return BagType::Secret;
    case 6:
        return BagType::SafeContents;
    }
    return BagType::Other;
}

// SafeBag ::= SEQUENCE { bagId OID, bagValue [0] EXPLICIT ANY, bagAttributes SET OF Attribute OPTIONAL }
struct BagParts {
    DerCursor oidElement;
    DerCursor oid;
    DerCursor value; // the whole element
    unsigned valueTag = 0;
    std::size_t valueHeaderSize = 0;
    bool hasAttributes = false;
    DerCursor attributes; // the SET's content
};

bool readBagShape(const DerCursor &element, BagParts &parts)
{
    DerCursor cursor = element;
    DerCursor bag;
    if (!cursor.getAsn1(kDerSequence, &bag) || !cursor.empty() || !getOid(bag, &parts.oidElement, &parts.oid)
        || !getExplicitValue(bag, &parts.value, &parts.valueTag, &parts.valueHeaderSize)
        || !bag.getOptionalAsn1(kDerSet, &parts.attributes, &parts.hasAttributes) || !bag.empty())
        return false;
    DerCursor attributes = parts.attributes;
    DerCursor attribute;
    while (!attributes.empty()) {
        if (!attributes.getAsn1Element(kDerSequence, &attribute))
            return false;
    }
    return true;
}

// Whether the secret bag's SecretBag names an encrypted PKCS#8 key; anything
// else in a secret bag is kept as it is. Some writers put a bare OCTET
// STRING here: nothing to re-protect.
bool holdsShroudedSecret(const BagParts &parts)
{
    DerCursor value = parts.value;
    DerCursor secret;
    DerCursor oidElement;
    DerCursor oid;
    return value.getAsn1(kDerSequence, &secret) && getOid(secret, &oidElement, &oid)
        && isOid(oid, kShroudedKeyBagOid);
}

void appendToRun(std::vector<SafeBagModel> &bags, const DerCursor &element)
{
    if (!bags.empty() && bags.back().kind == SafeBagModel::Kind::Opaque
        && bags.back().run + bags.back().runSize == element.data()) {
        bags.back().runSize += element.size();
        ++bags.back().runCount;
        return;
    }
    SafeBagModel bag;
    bag.run = element.data();
    bag.runSize = element.size();
    bag.runCount = 1;
    bags.push_back(std::move(bag));
}

bool holdsElements(SafeContentsModel &contents)
{
    std::vector<EncryptedElement *> elements;
    collectElements(contents, elements);
    return !elements.empty();
}

Status readBags(DerCursor layer, int depth, SafeContentsModel &contents, ReadContext &context);

Status checkCopied(const DerCursor &element, const ReadContext &context)
{
    switch (inspectCopiedValue(element.data(), element.size(), context.searchCopiedValues)) {
    case CopiedValue::Clean:
        return Status::ok();
    case CopiedValue::NotDer:
        return Status::damaged();
    case CopiedValue::HoldsPasswordEncryption:
        break;
    }
    return Status::encryptedPartNotReprotected();
}

// Every attribute is copied as it is: it must be DER and hold nothing under a password.
Status copyAttributes(const BagParts &parts, SafeBagModel &bag, ReadContext &context)
{
    bag.hasAttributes = parts.hasAttributes;
    DerCursor attributes = parts.attributes;
    while (!attributes.empty()) {
        if (++context.attributes > kMaxCopiedAttributes)
            return Status::tooManyAttributes(kMaxCopiedAttributes);
        DerCursor attribute;
        if (!attributes.getAsn1Element(kDerSequence, &attribute))
            return Status::damaged();
        const Status status = checkCopied(attribute, context);
        if (!status.isOk())
            return status;
        bag.attributes.emplace_back(attribute.data(), attribute.size());
    }
    return Status::ok();
}

// SecretBag ::= SEQUENCE { secretTypeId OID, secretValue [0] EXPLICIT ANY }. Java
// wraps the encrypted PKCS#8 structure in an OCTET STRING; RFC 7292 puts it here as it is.
Status readShroudedSecret(const BagParts &parts, SafeBagModel &bag, ReadContext &context)
{
    DerCursor value = parts.value;
    DerCursor secret;
    DerCursor typeElement;
    DerCursor type;
    DerCursor keyInfo;
    unsigned tag = 0;
    std::size_t headerSize = 0;
    if (!value.getAsn1(kDerSequence, &secret) || !getOid(secret, &typeElement, &type)
        || !getExplicitValue(secret, &keyInfo, &tag, &headerSize) || !secret.empty()
        || (tag != kDerOctetString && tag != kDerSequence))
        return Status::damaged();
    bag.kind = SafeBagModel::Kind::ShroudedSecret;
    bag.secretTypeId = SecretBytes(typeElement.data(), typeElement.size());
    bag.secretValueWrapped = tag == kDerOctetString;
    if (bag.secretValueWrapped)
        return readEncryptedPrivateKeyInfo(contentOf(keyInfo, headerSize), true, bag.element, context);
    return readEncryptedPrivateKeyInfo(keyInfo, false, bag.element, context);
}

Status readRichBag(const BagParts &parts, BagType type, int depth, SafeBagModel &bag, ReadContext &context)
{
    bag.bagId = SecretBytes(parts.oidElement.data(), parts.oidElement.size());
    const Status status = copyAttributes(parts, bag, context);
    if (!status.isOk())
        return status;
    switch (type) {
    case BagType::ShroudedKey:
        if (parts.valueTag != kDerSequence)
            return Status::damaged();
        bag.kind = SafeBagModel::Kind::ShroudedKey;
        return readEncryptedPrivateKeyInfo(parts.value, false, bag.element, context);
    case BagType::SafeContents:
        bag.kind = SafeBagModel::Kind::NestedContents;
        bag.nested = std::make_unique<SafeContentsModel>();
        return readBags(parts.value, depth + 1, *bag.nested, context);
    default:
        return readShroudedSecret(parts, bag, context);
    }
}

Status readBag(const DerCursor &element, int depth, SafeContentsModel &contents, ReadContext &context)
{
    BagParts parts;
    if (!readBagShape(element, parts))
        return Status::damaged();
    const BagType type = bagTypeOf(parts.oid);
    if (type == BagType::Other || (type == BagType::Secret && !holdsShroudedSecret(parts))) {
        // Kept as it is: DER throughout, with nothing in it that the old password opens.
        const Status status = checkCopied(element, context);
        if (status.isOk())
            appendToRun(contents.bags, element);
        return status;
    }
    SafeBagModel bag;
    const Status status = readRichBag(parts, type, depth, bag, context);
    if (!status.isOk())
        return status;
    // A nested safe with nothing encrypted in it is kept as it is, like any other bag.
    if (bag.kind == SafeBagModel::Kind::NestedContents && !holdsElements(*bag.nested))
        appendToRun(contents.bags, element);
    else
        contents.bags.push_back(std::move(bag));
    return Status::ok();
}

// SafeContents ::= SEQUENCE OF SafeBag, `depth` safe bags deep; nesting is
// counted here, by the walk that reads the bags, before any deeper level is read.
Status readBags(DerCursor layer, int depth, SafeContentsModel &contents, ReadContext &context)
{
    if (depth > kMaxNesting)
        return Status::nestingTooDeep(kMaxNesting);
    DerCursor bags;
    if (!layer.getAsn1(kDerSequence, &bags) || !layer.empty())
        return Status::damaged();
    while (!bags.empty()) {
        DerCursor element;
        if (!bags.getAsn1Element(kDerSequence, &element))
            return Status::damaged();
        const Status status = readBag(element, depth, contents, context);
        if (!status.isOk())
            return status;
    }
    return Status::ok();
}

// PrivateKeyInfo, or its version-2 form OneAsymmetricKey (RFC 5958) with the
// public key attached, which OpenSSL 3.0 does not read but others write:
// SEQUENCE { version, privateKeyAlgorithm AlgorithmIdentifier, privateKey OCTET STRING,
//            attributes [0] OPTIONAL, publicKey [1] OPTIONAL }
bool isPrivateKeyInfo(DerCursor element)
{
    DerCursor info;
    DerCursor algorithm;
    DerCursor oidElement;
    DerCursor oid;
    DerCursor key;
    int64_t version = -1;
    if (!element.getAsn1(kDerSequence, &info) || !element.empty() || !info.getInt64(&version)
        || (version != 0 && version != 1) || !info.getAsn1(kDerSequence, &algorithm)
        || !getOid(algorithm, &oidElement, &oid) || !info.getAsn1(kDerOctetString, &key))
        return false;
    DerCursor parameters;
    unsigned tag = 0;
    std::size_t headerSize = 0;
    if (!algorithm.empty() && (!algorithm.getAnyAsn1Element(&parameters, &tag, &headerSize) || !algorithm.empty()))
        return false;
    skipContextTag(info, 0);
    if (version == 1)
        skipContextTag(info, 1);
    return info.empty();
}

// Whether a decrypted element, in DER, holds what it must: a key, or a
// SafeContents of well-shaped bags.
bool holdsShape(EncryptedElement::Holds holds, DerCursor element)
{
    if (holds == EncryptedElement::Holds::PrivateKeyInfo)
        return isPrivateKeyInfo(element);
    DerCursor bags;
    if (!element.getAsn1(kDerSequence, &bags) || !element.empty())
        return false;
    BagParts parts;
    DerCursor bag;
    while (!bags.empty()) {
        if (!bags.getAsn1Element(kDerSequence, &bag) || !readBagShape(bag, parts))
            return false;
    }
    return true;
}

} // namespace

Status readSafeContents(const unsigned char *data, std::size_t size, int depth, SafeContentsModel &contents,
                        ReadContext &context)
{
    const DerCursor layer(data, size);
    const ReadContext before = context;
    const Status status = readBags(layer, depth, contents, context);
    SecretBytes der;
    if (!isDamaged(status) || !convertedFromBer(layer, der))
        return status;
    contents.bags.clear();
    context = before;
    contents.owned = std::move(der);
    return readBags(DerCursor(contents.owned.data(), contents.owned.size()), depth, contents, context);
}

std::size_t expectedShapeLength(EncryptedElement::Holds holds, const SecretBytes &plaintext)
{
    // The common case, DER, read where it lies.
    DerCursor cursor(plaintext.data(), plaintext.size());
    DerCursor element;
    unsigned tag = 0;
    std::size_t headerSize = 0;
    if (cursor.getAnyAsn1Element(&element, &tag, &headerSize) && allZero(cursor) && holdsShape(holds, element))
        return element.size();
    SecretBytes der;
    std::size_t used = 0;
    if (!normalizeFirstToDer(plaintext.data(), plaintext.size(), der, used)
        || !allZero(DerCursor(plaintext.data() + used, plaintext.size() - used)))
        return 0;
    return holdsShape(holds, DerCursor(der.data(), der.size())) ? used : 0;
}

} // namespace keymantle
