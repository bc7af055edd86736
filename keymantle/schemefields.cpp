/*
 * Reads key derivation parameters from DER, and edits or compares the encodings that hold them.
 * The readers fill structs with DerElement views that point into the bytes parsed, so those bytes
 * must outlive the structs. rangeOf turns such a view into an offset and size, the form the
 * editing functions work on, since pointers would not survive the buffer being replaced. A salt of
 * a new size has the DER around it rebuilt, and the caller's ranges are moved to match.
 */
#include "schemefields_p.h"

#include <climits>
#include <cstring>

#include "algorithmnames_p.h"
#include "derbuilder_p.h"
#include "keystorelimits_p.h"
#include "librarycontext_p.h"

namespace keymantle {

namespace {

// Rebuilds the elements between cursor and end, the one whose content is the
// target given `content` instead.
bool rebuild(const unsigned char *cursor, const unsigned char *end, const unsigned char *target,
             std::size_t targetSize, const QByteArray &content, DerBuilder &out)
{
    // An element that does not enclose the target is copied byte for byte, header included. A
    // constructed one around it is opened anew and its children walked by recursion, so its length
    // is recomputed from what is written.
    while (cursor < end) {
        DerElement element;
        if (!readDerElement(cursor, end, element))
            return false;
        const unsigned char *contentEnd = element.content + element.contentSize;
        if (target < element.content || target + targetSize > contentEnd) {
            out.append(element.start, element.size);
            continue;
        }
        if (!element.constructed) {
            // A primitive has no children to descend into, so the target must be exactly its
            // content; part of a string cannot be replaced.
            if (element.content != target || element.contentSize != targetSize)
                return false;
            out.primitive(element.tag, element.tagClass, content);
            continue;
        }
        out.open(element.tag, element.tagClass);
        if (!rebuild(element.content, contentEnd, target, targetSize, content, out))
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
    return range.offset + range.size <= der.size()
        && rebuild(der.data(), der.data() + der.size(), der.data() + range.offset, range.size, content, builder)
        && builder.finish();
}

} // namespace

QByteArray octets(const ASN1_STRING *string)
{
    return QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(string)), ASN1_STRING_length(string));
}

QByteArray octets(const DerElement &element)
{
    return QByteArray(reinterpret_cast<const char *>(element.content), int(element.contentSize));
}

DerRange rangeOf(const DerElement &element, const unsigned char *base)
{
    // `base` must be the start of the buffer the element was read from: content 12 bytes in and 8
    // long gives {12, 8}.
    return {std::size_t(element.content - base), element.contentSize};
}

Status checkIterations(int64_t count, long &iterations)
{
    if (count < 1)
        return Status::damaged();
    // Compared as 64 bits before narrowing, because long has only 32 on some platforms.
    if (count > kMaxIterations)
        return Status::tooManyIterations(count, kMaxIterations);
    iterations = long(count);
    return Status::ok();
}

Status checkIterations(const DerElement &integer, long &iterations)
{
    int64_t count = 0;
    if (!readInteger(integer, count))
        return Status::damaged();
    return checkIterations(count, iterations);
}

bool isInteger(const DerElement &element)
{
    const unsigned char *bytes = element.content;
    const std::size_t size = element.contentSize;
    // DER wants the shortest form, so nine equal leading bits are refused: 00 7F has to be written
    // 7F, while 00 80 (128) needs its zero octet. The size == 1 test keeps bytes[1] from being
    // read past the end.
    return element.is(V_ASN1_INTEGER, false) && size > 0
        && (size == 1 || !((bytes[0] == 0x00 && !(bytes[1] & 0x80)) || (bytes[0] == 0xFF && (bytes[1] & 0x80))));
}

bool readInteger(const DerElement &element, int64_t &value)
{
    const unsigned char *bytes = element.content;
    const std::size_t size = element.contentSize;
    if (!isInteger(element) || size > 8)
        return false;
    // Starting from all ones sign-extends a negative number: FF 7F becomes ...FF7F, which is -129.
    // Eight octets push the starting value out entirely.
    uint64_t bits = (bytes[0] & 0x80) ? ~uint64_t(0) : 0;
    for (std::size_t i = 0; i < size; ++i)
        bits = (bits << 8) | bytes[i];
    value = int64_t(bits);
    return true;
}

bool isValidAny(const DerElement &element)
{
    if (element.is(V_ASN1_NULL, false))
        return element.contentSize == 0;
    if (element.is(V_ASN1_OCTET_STRING, false) || element.is(V_ASN1_SEQUENCE, true))
        return true;
    if (element.is(V_ASN1_INTEGER, false))
        return isInteger(element);
    if (element.size > std::size_t(LONG_MAX))
        return false;
    const unsigned char *cursor = element.start;
    Asn1TypePtr value(d2i_ASN1_TYPE(nullptr, &cursor, long(element.size)));
    return value && cursor == element.start + element.size;
}

bool readAlgorithm(const DerElement &element, AlgorithmView &out)
{
    DerElement parts[2];
    int count = 0;
    if (!element.is(V_ASN1_SEQUENCE, true) || !derChildren(element, parts, 2, count) || count < 1
        || !parts[0].is(V_ASN1_OBJECT, false))
        return false;
    const unsigned char *cursor = parts[0].start;
    out.algorithm.reset(d2i_ASN1_OBJECT(nullptr, &cursor, long(parts[0].size)));
    if (!out.algorithm)
        return false;
    // Without parameters `out.parameters` is not assigned, so hasParameters has to be tested
    // before it is read.
    out.hasParameters = count == 2;
    if (out.hasParameters)
        out.parameters = parts[1];
    return !out.hasParameters || isValidAny(out.parameters);
}

bool sequenceOf(const AlgorithmView &algorithm, DerElement *children, int count)
{
    int found = 0;
    return algorithm.hasParameters && algorithm.parameters.is(V_ASN1_SEQUENCE, true)
        && derChildren(algorithm.parameters, children, count, found) && found == count;
}

bool readAlgorithmPair(const AlgorithmView &algorithm, AlgorithmView &keyDerivation, AlgorithmView &second)
{
    DerElement parts[2];
    return sequenceOf(algorithm, parts, 2) && readAlgorithm(parts[0], keyDerivation) && readAlgorithm(parts[1], second);
}

Status readPbkdf2Parameters(const AlgorithmView &keyDerivation, Pbkdf2Fields &out)
{
    if (!keyDerivation.hasParameters || !keyDerivation.parameters.is(V_ASN1_SEQUENCE, true))
        return Status::damaged();
    DerElement fields[4];
    int count = 0;
    if (!derChildren(keyDerivation.parameters, fields, 4, count) || count < 2 || !isValidAny(fields[0])
        || !isInteger(fields[1]))
        return Status::damaged();
    out = Pbkdf2Fields();
    out.salt = fields[0];
    out.iterations = fields[1];
    // `next` counts the fields taken. With salt, iterations and a PRF, field 2 is no INTEGER, so
    // it is read as the PRF and next ends at 3, the count. A key length placed after the PRF
    // leaves next short of the count, which is damage.
    int next = 2;
    if (next < count && fields[next].is(V_ASN1_INTEGER, false)) {
        if (!isInteger(fields[next]))
            return Status::damaged();
        out.keyLength = fields[next++];
        out.hasKeyLength = true;
    }
    if (next < count) {
        if (!readAlgorithm(fields[next++], out.prf))
            return Status::damaged();
        out.hasPrf = true;
    }
    if (next != count)
        return Status::damaged();
    // Tested last, so only parameters that are otherwise well formed get this more specific
    // status.
    if (!out.salt.is(V_ASN1_OCTET_STRING, false))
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
    // Sorting the ranges leaves three stretches to compare. With {60, 16} and {20, 8} in 100 bytes
    // these are 0-20, 28-60 and 76-100; overlapping ranges give false.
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
    // A failed rebuild returns before `der` or either range is touched.
    if (!withContent(der, range, salt, rebuilt))
        return false;
    // Every length that changes lies before the salt, in the elements around it.
    const std::ptrdiff_t moved = std::ptrdiff_t(rebuilt.size()) - std::ptrdiff_t(der.size());
    // Growth beyond the salt's own comes from longer length octets. If a salt goes from 8 to 16
    // octets in a SEQUENCE whose content grows from 122 to 130, the length 7A becomes 81 82: moved
    // is 9 and headersGrew 1. The salt then starts 1 byte later, and what follows it 9 bytes
    // later.
    const std::ptrdiff_t headersGrew = moved - (std::ptrdiff_t(size) - std::ptrdiff_t(range.size));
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
    // `a` is rebuilt with a filler as long as b's salt, so that b's ranges fit both encodings. The
    // zeros themselves do not matter, since equalOutside skips bSalt.
    SecretBytes grown;
    return withContent(a, aSalt, QByteArray(int(bSalt.size), '\0'), grown) && equalOutside(grown, b, bSalt, bIv);
}

} // namespace keymantle
