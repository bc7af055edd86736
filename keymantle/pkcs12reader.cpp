#include "pkcs12reader_p.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include <openssl/x509.h>

#include "copiedvalues_p.h"
#include "derencoding_p.h"
#include "keystorelimits_p.h"
#include "pkcs12asn1_p.h"
#include "schemefields_p.h"

namespace keymantle {

namespace {

// Each encrypted part costs a derivation and a model of its own: their number is bounded.
Status countEncryptedPart(ReadContext &context)
{
    if (++context.encryptedParts > kMaxEncryptedParts)
        return Status::tooManyEncryptedParts(kMaxEncryptedParts);
    return Status::ok();
}

constexpr unsigned kExplicit0 = derContextTag(0, true);
constexpr unsigned kImplicit0 = derContextTag(0, false);

template <std::size_t N>
bool isOid(const DerCursor &content, const unsigned char (&expected)[N])
{
    return content.size() == N && std::equal(expected, expected + N, content.data());
}

const unsigned char kDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const unsigned char kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const unsigned char kEnvelopedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
const unsigned char kEncryptedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
const unsigned char kShroudedKeyBagOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};

// X.690 8.19: subidentifiers in base 128, none with a leading 0x80, the last octet closing one.
bool isWellFormedOid(const DerCursor &content)
{
    if (content.empty() || (content.data()[content.size() - 1] & 0x80))
        return false;
    bool startsSubidentifier = true;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (startsSubidentifier && content.data()[i] == 0x80)
            return false;
        startsSubidentifier = !(content.data()[i] & 0x80);
    }
    return true;
}

bool getOid(DerCursor &cursor, DerCursor *oidElement, DerCursor *content)
{
    unsigned tag = 0;
    std::size_t headerSize = 0;
    DerCursor copy = cursor;
    if (!copy.getAnyAsn1Element(oidElement, &tag, &headerSize) || tag != kDerOid)
        return false;
    *content = DerCursor(oidElement->data() + headerSize, oidElement->size() - headerSize);
    cursor = copy;
    return isWellFormedOid(*content);
}

// [0] EXPLICIT holding exactly one element, whose whole encoding `value` views.
bool getExplicitValue(DerCursor &cursor, DerCursor *value, unsigned *tag, std::size_t *headerSize)
{
    DerCursor wrapper;
    return cursor.getAsn1(kExplicit0, &wrapper) && wrapper.getAnyAsn1Element(value, tag, headerSize)
        && wrapper.empty();
}

DerCursor contentOf(const DerCursor &element, std::size_t headerSize)
{
    return DerCursor(element.data() + headerSize, element.size() - headerSize);
}

bool allZero(const DerCursor &bytes)
{
    return std::all_of(bytes.data(), bytes.data() + bytes.size(), [](unsigned char byte) { return byte == 0; });
}

// A layer that allows BER is read as it lies when it is DER, the common case;
// only when that fails is it converted, once, for a second reading.
bool convertedFromBer(const DerCursor &layer, SecretBytes &der)
{
    return !isDerElement(layer) && normalizeToDer(layer.data(), layer.size(), der, kMaxLayerDepth);
}

bool isDamaged(const Status &status) { return status.kind() == Status::Kind::Damaged; }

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
    const X509AlgorPtr parsed
        = decodeWhole<X509_ALGOR, d2i_X509_ALGOR, X509_ALGOR_free>(algorithm.data(), algorithm.size());
    if (!parsed)
        return Status::damaged();
    auto result = std::make_unique<EncryptedElement>();
    result->holds = EncryptedElement::Holds::PrivateKeyInfo;
    const Status status = PbeScheme::fromAlgorithm(parsed.get(), result->scheme);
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

// [0] IMPLICIT OCTET STRING: in one piece, or in chunks that a BER writer left.
bool readCiphertext(DerCursor &cursor, QByteArray &ciphertext)
{
    DerCursor content;
    bool present = false;
    if (!cursor.getOptionalAsn1(kImplicit0, &content, &present))
        return false;
    if (present) {
        ciphertext = content.view();
        return true;
    }
    DerCursor chunks;
    if (!cursor.getAsn1(derContextTag(0, true), &chunks))
        return false;
    ciphertext = QByteArray(0, '\0');
    while (!chunks.empty()) {
        DerCursor chunk;
        if (!chunks.getAsn1(kDerOctetString, &chunk))
            return false;
        ciphertext.append(reinterpret_cast<const char *>(chunk.data()), int(chunk.size()));
    }
    return true;
}

// EncryptedData ::= SEQUENCE { version, EncryptedContentInfo SEQUENCE { contentType,
// contentEncryptionAlgorithm, encryptedContent [0] IMPLICIT OCTET STRING OPTIONAL } }
Status readEncryptedData(DerCursor encrypted, AuthSafeEntry &entry, ReadContext &context)
{
    const Status counted = countEncryptedPart(context);
    if (!counted.isOk())
        return counted;
    DerCursor info;
    DerCursor typeElement;
    DerCursor type;
    DerCursor algorithm;
    QByteArray ciphertext;
    if (!encrypted.getInt64(&entry.encryptedDataVersion) || !encrypted.getAsn1(kDerSequence, &info)
        || !encrypted.empty() || !getOid(info, &typeElement, &type) || !info.getAsn1Element(kDerSequence, &algorithm)
        || !isOid(type, kDataOid) || !readCiphertext(info, ciphertext) || !info.empty())
        return Status::damaged();
    const X509AlgorPtr parsed
        = decodeWhole<X509_ALGOR, d2i_X509_ALGOR, X509_ALGOR_free>(algorithm.data(), algorithm.size());
    if (!parsed)
        return Status::damaged();
    auto element = std::make_unique<EncryptedElement>();
    element->holds = EncryptedElement::Holds::SafeContents;
    const Status status = PbeScheme::fromAlgorithm(parsed.get(), element->scheme);
    if (!status.isOk())
        return status;
    element->ciphertext = ciphertext;
    entry.element = std::move(element);
    return Status::ok();
}

// ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY OPTIONAL }
Status readAuthSafeEntry(DerCursor info, Pkcs12Model &model)
{
    DerCursor typeElement;
    DerCursor type;
    DerCursor content;
    unsigned tag = 0;
    std::size_t headerSize = 0;
    const bool hasContent = getOid(info, &typeElement, &type) && info.peekTag(kExplicit0);
    if (type.empty() || (hasContent && !getExplicitValue(info, &content, &tag, &headerSize)) || !info.empty())
        return Status::damaged();
    AuthSafeEntry entry;
    Status status;
    if (isOid(type, kDataOid)) {
        if (!hasContent || tag != kDerOctetString)
            return Status::damaged();
        const DerCursor octets = contentOf(content, headerSize);
        status = readSafeContents(octets.data(), octets.size(), 0, entry.contents, model.read);
    } else if (isOid(type, kEncryptedDataOid)) {
        if (!hasContent || tag != kDerSequence)
            return Status::damaged();
        status = readEncryptedData(contentOf(content, headerSize), entry, model.read);
    } else if (isOid(type, kEnvelopedDataOid)) {
        return Status::publicKeyEncryption();
    } else {
        return Status::damaged();
    }
    if (!status.isOk())
        return status;
    model.entries.push_back(std::move(entry));
    return Status::ok();
}

// AuthenticatedSafe ::= SEQUENCE OF ContentInfo
Status readAuthenticatedSafe(DerCursor layer, Pkcs12Model &model)
{
    DerCursor infos;
    if (!layer.getAsn1(kDerSequence, &infos) || !layer.empty())
        return Status::damaged();
    while (!infos.empty()) {
        if (model.entries.size() >= kMaxSafes)
            return Status::tooManySafes(kMaxSafes);
        DerCursor info;
        if (!infos.getAsn1(kDerSequence, &info))
            return Status::damaged();
        const Status status = readAuthSafeEntry(info, model);
        if (!status.isOk())
            return status;
    }
    return Status::ok();
}

// PFX ::= SEQUENCE { version INTEGER {v3(3)}, authSafe ContentInfo, macData MacData OPTIONAL },
// read from its DER; what follows it in the file is `after`. The authenticated
// safe stays a view when `inPlace`.
Status readPfx(DerCursor element, const DerCursor &after, bool inPlace, Pkcs12Model &model)
{
    DerCursor pfx;
    DerCursor authSafe;
    DerCursor typeElement;
    DerCursor type;
    DerCursor content;
    DerCursor macElement;
    unsigned tag = 0;
    std::size_t headerSize = 0;
    bool hasMac = false;
    if (!element.getAsn1(kDerSequence, &pfx) || !pfx.getInt64(&model.version) || !pfx.getAsn1(kDerSequence, &authSafe)
        || !getOid(authSafe, &typeElement, &type))
        return Status::damaged();
    const bool hasContent = authSafe.peekTag(kExplicit0);
    if ((hasContent && !getExplicitValue(authSafe, &content, &tag, &headerSize)) || !authSafe.empty())
        return Status::damaged();
    hasMac = pfx.peekTag(kDerSequence);
    if ((hasMac && !pfx.getAsn1Element(kDerSequence, &macElement)) || !pfx.empty())
        return Status::damaged();
    const MacDataPtr macData = hasMac ? decodeWhole<KM_MAC_DATA, d2i_KM_MAC_DATA, KM_MAC_DATA_free>(
                                            macElement.data(), macElement.size())
                                      : nullptr;
    if ((hasMac && !macData) || model.version != 3)
        return Status::damaged();
    // OpenSSL ignores what follows the PFX; a new file keeps only zero bytes
    // there, which some Windows tools leave and which carry nothing.
    if (!allZero(after))
        return Status::trailingData();
    model.trailingZeros = after.size();
    if (isOid(type, kSignedDataOid))
        return Status::publicKeySignature();
    if (!isOid(type, kDataOid) || !hasContent || tag != kDerOctetString)
        return Status::damaged();
    const DerCursor octets = contentOf(content, headerSize);
    model.authSafe = inPlace ? octets.view() : QByteArray(octets.view().constData(), int(octets.size()));
    if (macData) {
        MacScheme mac;
        const Status status = MacScheme::fromMacData(macData.get(), mac);
        if (!status.isOk())
            return status;
        model.mac = std::move(mac);
    }
    return Status::ok();
}

// A context-specific [number], primitive or constructed, when it comes next.
void skipContextTag(DerCursor &cursor, unsigned number)
{
    DerCursor skipped;
    bool present = false;
    if (!cursor.getOptionalAsn1(derContextTag(number, false), &skipped, &present) || !present)
        cursor.getOptionalAsn1(derContextTag(number, true), &skipped, &present);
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

Status readPkcs12(const unsigned char *data, std::size_t size, Pkcs12Model &model)
{
    if (!data || size == 0 || size > std::size_t(INT_MAX / 2))
        return Status::damaged();
    DerCursor input(data, size);
    DerCursor element;
    Status status = Status::damaged();
    if (input.getAsn1Element(kDerSequence, &element))
        status = readPfx(element, input, true, model);
    if (!isDamaged(status))
        return status;
    // BER: the PFX converted once, and its authenticated safe copied out of it.
    SecretBytes der;
    std::size_t used = 0;
    if (!normalizeFirstToDer(data, size, der, used, kMaxLayerDepth)
        || (der.size() == used && std::equal(der.data(), der.data() + used, data)))
        return status;
    const ReadContext context = model.read;
    model = Pkcs12Model();
    model.read = context;
    return readPfx(DerCursor(der.data(), der.size()), DerCursor(data + used, size - used), false, model);
}

Status readPkcs12Contents(Pkcs12Model &model)
{
    const DerCursor layer(reinterpret_cast<const unsigned char *>(model.authSafe.constData()),
                          std::size_t(model.authSafe.size()));
    const ReadContext before = model.read;
    const Status status = readAuthenticatedSafe(layer, model);
    SecretBytes der;
    if (!isDamaged(status) || !convertedFromBer(layer, der))
        return status;
    model.entries.clear();
    model.read = before;
    model.authSafeDer = std::move(der);
    return readAuthenticatedSafe(DerCursor(model.authSafeDer.data(), model.authSafeDer.size()), model);
}

} // namespace keymantle
