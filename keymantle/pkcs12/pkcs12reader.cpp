/*
 * Reads a PKCS#12 file into a Pkcs12Model in two stages, without decrypting anything. readPkcs12
 * takes the outer PFX apart and leaves the authenticated safe's octets and the MAC scheme in the
 * model; readPkcs12Contents later walks those octets into entries, so the first call must have
 * succeeded. Each stage reads its input as it lies and, if the result is Damaged, converts BER to
 * DER and reads once more. Entries may keep views into the bytes they were read from, so those
 * bytes must stay alive with the model. The counts in model.read bound the work across the whole
 * file.
 */
#include <keymantle/private/pkcs12reader_p.h>

#include <climits>

#include <keymantle/private/derencoding_p.h>
#include <keymantle/private/keystorelimits_p.h>

namespace keymantle {

namespace {

// Both are context tag number 0: the constructed form wraps a whole inner element, the primitive
// form replaces the OCTET STRING's own tag.
constexpr unsigned kExplicit0 = derContextTag(0, true);
constexpr unsigned kImplicit0 = derContextTag(0, false);

// Content octets alone, without tag and length, because isOid compares them with the inside of the
// OID that getOid returns. The writer's arrays carry the 06 09 header as well, since they are
// appended whole.
const unsigned char kDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const unsigned char kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const unsigned char kEnvelopedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
const unsigned char kEncryptedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};

// [0] IMPLICIT OCTET STRING: in one piece, or in chunks that a BER writer left.
bool readCiphertext(DerCursor &cursor, QByteArray &ciphertext)
{
    DerCursor content;
    bool present = false;
    if (!cursor.getOptionalAsn1(kImplicit0, &content, &present))
        return false;
    if (present) {
        // A view, not a copy: the ciphertext stays in the input buffer.
        ciphertext = content.view();
        return true;
    }
    // Neither form present fails here, so an element without ciphertext is refused although the
    // syntax calls it optional.
    DerCursor chunks;
    if (!cursor.getAsn1(derContextTag(0, true), &chunks))
        return false;
    // Chunks are joined into a buffer of its own: 04 02 AA BB followed by 04 01 CC gives AA BB CC.
    // No chunks at all gives an empty ciphertext, not an error.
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
    // Counted before anything is parsed, so a file over the limit is refused before this part
    // costs more work.
    const Status counted = countEncryptedPart(context);
    if (!counted.isOk())
        return counted;
    DerCursor info;
    DerCursor typeElement;
    DerCursor type;
    DerCursor algorithm;
    QByteArray ciphertext;
    // The empty() checks refuse extra elements at both levels. The algorithm is taken with its
    // header, because schemeOf decodes a complete AlgorithmIdentifier.
    if (!encrypted.getInt64(&entry.encryptedDataVersion) || !encrypted.getAsn1(kDerSequence, &info)
        || !encrypted.empty() || !getOid(info, &typeElement, &type) || !info.getAsn1Element(kDerSequence, &algorithm)
        || !isOid(type, kDataOid) || !readCiphertext(info, ciphertext) || !info.empty())
        return Status::damaged();
    auto element = std::make_unique<EncryptedElement>();
    element->holds = EncryptedElement::Holds::SafeContents;
    const Status status = schemeOf(algorithm, element->scheme);
    if (!status.isOk())
        return status;
    element->ciphertext = ciphertext;
    // A set element is what marks the entry as encrypted; the writer chooses between its two
    // ContentInfo forms by it.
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
    // When getOid fails, type stays empty, and the next condition turns that into Damaged.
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
        // Refused by its type alone, whether or not content is present. As this is not Damaged, no
        // BER pass follows.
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
        // Checked before the next element is taken: exactly kMaxSafes entries are accepted, and
        // one more is refused.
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
    // A MacData that cannot be read makes the PFX damaged, which the BER pass
    // may still read; what else its scheme refuses is told once the rest holds.
    MacScheme mac;
    const Status macStatus = hasMac ? MacScheme::fromDer(macElement.data(), macElement.size(), mac) : Status::ok();
    // A version other than 3 counts as Damaged, so it too leads to the BER pass before it is
    // reported.
    if (isDamaged(macStatus) || model.version != 3)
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
    // The BER pass reads from a buffer that readPkcs12 frees on return, so there the octets must
    // be copied; a view would dangle.
    model.authSafe = inPlace ? octets.view() : QByteArray(octets.view().constData(), int(octets.size()));
    if (hasMac) {
        // Damaged has already returned above, so what remains here is a scheme that was read but
        // refused.
        if (!macStatus.isOk())
            return macStatus;
        model.mac = std::move(mac);
    }
    return Status::ok();
}

} // namespace

Status countEncryptedPart(ReadContext &context)
{
    // Incremented first, then compared: part number kMaxEncryptedParts passes and the next one
    // fails.
    if (++context.encryptedParts > kMaxEncryptedParts)
        return Status::tooManyEncryptedParts(kMaxEncryptedParts);
    return Status::ok();
}

bool convertedFromBer(const DerCursor &layer, SecretBytes &der)
{
    // False for a layer that is already DER, since a second reading would only fail in the same
    // way.
    return !isDerElement(layer) && normalizeToDer(layer.data(), layer.size(), der, kMaxLayerDepth);
}

bool isDamaged(const Status &status) { return status.kind() == Status::Kind::Damaged; }

Status schemeOf(const DerCursor &algorithm, PbeScheme &scheme)
{
    return PbeScheme::fromDer(algorithm.data(), algorithm.size(), scheme);
}

Status readPkcs12(const unsigned char *data, std::size_t size, Pkcs12Model &model)
{
    // The size limit also keeps the later casts to int in range.
    if (!data || size == 0 || size > std::size_t(INT_MAX / 2))
        return Status::damaged();
    DerCursor input(data, size);
    DerCursor element;
    // Stays Damaged when no outer SEQUENCE can be framed, which sends such input to the BER pass.
    Status status = Status::damaged();
    if (input.getAsn1Element(kDerSequence, &element))
        status = readPfx(element, input, true, model);
    if (!isDamaged(status))
        return status;
    // BER: the PFX converted once, and its authenticated safe copied out of it.
    SecretBytes der;
    std::size_t used = 0;
    // Output identical to the bytes consumed means the input was DER already, so the first status
    // stands. Sizes are compared first, which keeps std::equal within der.
    if (!normalizeFirstToDer(data, size, der, used, kMaxLayerDepth)
        || (der.size() == used && std::equal(der.data(), der.data() + used, data)))
        return status;
    // The failed pass may have filled some fields; the model starts afresh, but the caller's
    // reading context is carried over.
    const ReadContext context = model.read;
    model = Pkcs12Model();
    model.read = context;
    return readPfx(DerCursor(der.data(), der.size()), DerCursor(data + used, size - used), false, model);
}

Status readPkcs12Contents(Pkcs12Model &model)
{
    const DerCursor layer(reinterpret_cast<const unsigned char *>(model.authSafe.constData()),
                          std::size_t(model.authSafe.size()));
    // Saved because the first pass may count parts before it fails. Without the restore, three
    // encrypted parts read twice would count as six against the limit.
    const ReadContext before = model.read;
    const Status status = readAuthenticatedSafe(layer, model);
    SecretBytes der;
    if (!isDamaged(status) || !convertedFromBer(layer, der))
        return status;
    model.entries.clear();
    model.read = before;
    // The model takes ownership before the second reading, because the new entries may hold views
    // into these bytes. authSafe itself keeps the octets as the file had them.
    model.authSafeDer = std::move(der);
    return readAuthenticatedSafe(DerCursor(model.authSafeDer.data(), model.authSafeDer.size()), model);
}

} // namespace keymantle
