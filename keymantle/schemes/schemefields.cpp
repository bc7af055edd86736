/*
 * Reads the fields that password-based AlgorithmIdentifiers have in common and rewrites the salt
 * within their encoding. Reading builds up from single elements to whole PBKDF2 parameters; the
 * results are views into the caller's DER, so that buffer has to outlive them. Writing works on
 * offsets instead: a salt of equal length is overwritten in place, while another length rebuilds
 * the encoding in a new buffer, after which views taken earlier no longer describe it. The
 * comparisons at the end tell whether two encodings differ in anything but salt and IV.
 */
#include <keymantle/private/schemefields_p.h>

#include <climits>
#include <cstring>

#include <keymantle/private/algorithmnames_p.h>
#include <keymantle/private/derbuilder_p.h>
#include <keymantle/private/keystorelimits_p.h>
#include <keymantle/private/librarycontext_p.h>

namespace keymantle {

namespace {

// The cursor's tag as its number and class, for the builder.
int tagNumber(unsigned tag) { return int(tag & 0xFFFFFFu); }
// The class sits in the top two bits of the tag's high byte. Tag 0xA0000003 gives class 0x80 and
// number 3; the 0x20 bit is dropped.
int tagClass(unsigned tag) { return int(tag >> 24) & 0xC0; }

// Rebuilds the elements of `cursor`, the one whose content is the target
// given `content` instead.
bool rebuild(DerCursor cursor, const unsigned char *target, std::size_t targetSize, const QByteArray &content,
             DerBuilder &out)
{
    while (!cursor.empty()) {
        DerField field;
        if (!readField(cursor, field))
            return false;
        const unsigned char *contentEnd = field.content.data() + field.content.size();
        // An element that doesn't enclose the target is copied byte for byte. Even an empty target
        // picks out one element: it starts right after its own header, so past the end of the
        // element before it and ahead of the content of the next.
        if (target < field.content.data() || target + targetSize > contentEnd) {
            out.append(field.element.data(), field.element.size());
            continue;
        }
        if (!(field.tag & kDerConstructed)) {
            // A primitive element has to be the target exactly; replacing part of one would lose
            // its other octets.
            if (field.content.data() != target || field.content.size() != targetSize)
                return false;
            out.primitive(tagNumber(field.tag), tagClass(field.tag), content);
            continue;
        }
        out.open(tagNumber(field.tag), tagClass(field.tag));
        if (!rebuild(field.content, target, targetSize, content, out))
            return false;
        out.close();
    }
    return true;
}

// `der` with the content octets at `range` (those of a primitive element)
// replaced by `content`, the lengths around them made to fit.
bool withContent(const SecretBytes &der, const DerRange &range, const QByteArray &content, SecretBytes &out)
{
    out.clear();
    DerBuilder builder(out);
    // The range is checked first, because the pointer to the target may only be formed inside the
    // buffer.
    return range.offset + range.size <= der.size()
        && rebuild(DerCursor(der.data(), der.size()), der.data() + range.offset, range.size, content, builder)
        && builder.finish();
}

} // namespace

// Moves the cursor past the element, which is what brings the loops over a cursor to their end.
bool readField(DerCursor &cursor, DerField &out)
{
    std::size_t headerSize = 0;
    if (!cursor.getAnyAsn1Element(&out.element, &out.tag, &headerSize))
        return false;
    out.content = contentOf(out.element, headerSize);
    return true;
}

bool readFields(DerCursor content, DerField *fields, int maximum, int &count)
{
    count = 0;
    while (!content.empty()) {
        // The count is tested before the read, so nothing is written past the array. With a
        // maximum of 4, a fifth element returns false with four fields filled.
        if (count == maximum || !readField(content, fields[count]))
            return false;
        ++count;
    }
    return true;
}

QByteArray octets(const DerCursor &content)
{
    return QByteArray(reinterpret_cast<const char *>(content.data()), int(content.size()));
}

// The base must be the start of the buffer that the content points into.
DerRange rangeOf(const DerCursor &content, const unsigned char *base)
{
    return {std::size_t(content.data() - base), content.size()};
}

Status checkIterations(int64_t count, long &iterations)
{
    // The output is set only on success, and the narrowing to long comes after the limit check.
    if (count < 1)
        return Status::damaged();
    if (count > kMaxIterations)
        return Status::tooManyIterations(count, kMaxIterations);
    iterations = long(count);
    return Status::ok();
}

Status checkIterations(const DerField &integer, long &iterations)
{
    int64_t count = 0;
    // A count that can't be read as an int64 is reported as damaged, not as too many iterations.
    if (!readInteger(integer, count))
        return Status::damaged();
    return checkIterations(count, iterations);
}

bool isInteger(const DerField &field)
{
    const unsigned char *bytes = field.content.data();
    const std::size_t size = field.content.size();
    // A first octet that merely repeats the sign is refused: 00 7F fails but 00 80 (128) passes,
    // FF 80 fails but FF 7F (-129) passes. The size test comes first so that bytes[1] exists when
    // it is read.
    return field.tag == kDerInteger && size > 0
        && (size == 1 || !((bytes[0] == 0x00 && !(bytes[1] & 0x80)) || (bytes[0] == 0xFF && (bytes[1] & 0x80))));
}

bool readInteger(const DerField &field, int64_t &value)
{
    DerCursor integer = field.element;
    return integer.getInt64(&value);
}

bool isValidAny(const DerField &field)
{
    if (field.tag == unsigned(V_ASN1_NULL))
        return field.content.empty();
    // Only the tag counts here; the children of a SEQUENCE are checked by whoever reads them.
    if (field.tag == kDerOctetString || field.tag == kDerSequence)
        return true;
    if (field.tag == kDerInteger)
        return isInteger(field);
    if (field.element.size() > std::size_t(LONG_MAX))
        return false;
    const unsigned char *cursor = field.element.data();
    Asn1TypePtr value(d2i_ASN1_TYPE(nullptr, &cursor, long(field.element.size())));
    // The decoder moves the cursor on, so equality means it took the whole element.
    return value && cursor == field.element.data() + field.element.size();
}

bool readAlgorithm(DerCursor element, AlgorithmView &out)
{
    DerCursor sequence;
    DerCursor oidElement;
    DerCursor oid;
    if (!element.getAsn1(kDerSequence, &sequence) || !element.empty() || !getOid(sequence, &oidElement, &oid))
        return false;
    const unsigned char *cursor = oidElement.data();
    out.algorithm.reset(d2i_ASN1_OBJECT(nullptr, &cursor, long(oidElement.size())));
    if (!out.algorithm)
        return false;
    // Without parameters the field is left as it was, so callers must look at hasParameters first.
    // An explicit NULL counts as present.
    out.hasParameters = !sequence.empty();
    if (out.hasParameters && (!readField(sequence, out.parameters) || !sequence.empty()))
        return false;
    return !out.hasParameters || isValidAny(out.parameters);
}

bool sequenceOf(const AlgorithmView &algorithm, DerField *children, int count)
{
    int found = 0;
    return algorithm.hasParameters && algorithm.parameters.tag == kDerSequence
        && readFields(algorithm.parameters.content, children, count, found) && found == count;
}

bool readAlgorithmPair(const AlgorithmView &algorithm, AlgorithmView &keyDerivation, AlgorithmView &second)
{
    DerField parts[2];
    return sequenceOf(algorithm, parts, 2) && readAlgorithm(parts[0].element, keyDerivation)
        && readAlgorithm(parts[1].element, second);
}

Status readPbkdf2Parameters(const AlgorithmView &keyDerivation, Pbkdf2Fields &out)
{
    if (!keyDerivation.hasParameters || keyDerivation.parameters.tag != kDerSequence)
        return Status::damaged();
    DerField fields[4];
    int count = 0;
    if (!readFields(keyDerivation.parameters.content, fields, 4, count) || count < 2 || !isValidAny(fields[0])
        || !isInteger(fields[1]))
        return Status::damaged();
    out = Pbkdf2Fields();
    out.salt = fields[0];
    out.iterations = fields[1];
    int next = 2;
    // The optional fields are told apart by tag. With salt, iterations and PRF, the third element
    // is no INTEGER, so next stays 2 and the PRF takes it.
    if (next < count && fields[next].tag == kDerInteger) {
        if (!isInteger(fields[next]))
            return Status::damaged();
        out.keyLength = fields[next++];
        out.hasKeyLength = true;
    }
    if (next < count) {
        if (!readAlgorithm(fields[next++].element, out.prf))
            return Status::damaged();
        out.hasPrf = true;
    }
    // Something is left over when an element follows the PRF, or when a PRF comes before a key
    // length.
    if (next != count)
        return Status::damaged();
    // Tested last, so that broken parameters count as damaged and only well-formed ones as
    // unsupported.
    if (out.salt.tag != kDerOctetString)
        return Status::pbkdf2SaltFromElsewhere();
    return Status::ok();
}

Status pbkdf2PrfDigest(const Pbkdf2Fields &parameters, SharedDigest &digest)
{
    digest = parameters.hasPrf ? fetchHmacDigest(parameters.prf.algorithm.get()) : fetchDigest("SHA1");
    if (digest)
        return Status::ok();
    return Status::unsupported(parameters.hasPrf ? algorithmName(parameters.prf.algorithm.get())
                                                 : QStringLiteral("hmacWithSHA1"));
}


void writeAt(SecretBytes &der, const DerRange &range, const QByteArray &content)
{
    if (std::size_t(content.size()) == range.size && range.offset + range.size <= der.size())
        std::memcpy(der.data() + range.offset, content.constData(), range.size);
}

bool equalOutside(const SecretBytes &a, const SecretBytes &b, const DerRange &first, const DerRange &second)
{
    if (a.size() != b.size())
        return false;
    // Sorting the ranges leaves three stretches to compare. For ranges 20 to 28 and 40 to 56 in 60
    // bytes these are 0 to 20, 28 to 40 and 56 to 60. An unused range of offset and size 0 sorts
    // first and hides nothing.
    const DerRange &low = first.offset <= second.offset ? first : second;
    const DerRange &high = first.offset <= second.offset ? second : first;
    const auto same = [&](std::size_t from, std::size_t to) {
        return from >= to || std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
    };
    const std::size_t lowEnd = low.offset + low.size;
    const std::size_t highEnd = high.offset + high.size;
    return lowEnd <= high.offset && highEnd <= a.size() && same(0, low.offset) && same(lowEnd, high.offset)
        && same(highEnd, a.size());
}

bool replaceSalt(SecretBytes &der, DerRange &range, const QByteArray &salt, DerRange *later)
{
    const std::size_t size = std::size_t(salt.size());
    if (size == range.size) {
        writeAt(der, range, salt);
        return true;
    }
    SecretBytes rebuilt;
    if (!withContent(der, range, salt, rebuilt))
        return false;
    // Every length that changes lies before the salt, in the elements around it.
    const std::ptrdiff_t moved = std::ptrdiff_t(rebuilt.size()) - std::ptrdiff_t(der.size());
    // If a salt grows from 0 to 16 octets in a SEQUENCE of 120, the content becomes 136 and its
    // header goes from 2 to 3 bytes: moved is 17 and headersGrew 1. The salt's offset rises by 1,
    // a later range's by 17.
    const std::ptrdiff_t headersGrew = moved - (std::ptrdiff_t(size) - std::ptrdiff_t(range.size));
    // Needs the salt's old offset, so it runs before range is updated.
    if (later && later->offset > range.offset)
        later->offset = std::size_t(std::ptrdiff_t(later->offset) + moved);
    range = {std::size_t(std::ptrdiff_t(range.offset) + headersGrew), size};
    der = std::move(rebuilt);
    return true;
}

bool sameButSaltAndIv(const SecretBytes &a, const DerRange &aSalt, const SecretBytes &b, const DerRange &bSalt,
                      const DerRange &bIv)
{
    if (aSalt.size == bSalt.size)
        return equalOutside(a, b, bSalt, bIv);
    SecretBytes grown;
    // The zeros are never compared, as they lie within the salt range that equalOutside skips.
    return withContent(a, aSalt, QByteArray(int(bSalt.size), '\0'), grown) && equalOutside(grown, b, bSalt, bIv);
}

} // namespace keymantle
