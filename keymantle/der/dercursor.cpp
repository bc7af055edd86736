/*
 * Reads DER from the front of a byte view without copying it. The public reads all go through
 * next(), which checks one header, hands out a view of the element and moves the cursor past it.
 * Reads that expect a certain tag run next() on a copy of the cursor and assign the copy back on a
 * match, so a different tag leaves the position alone. The free functions build on these reads for
 * OBJECT IDENTIFIERs, explicit wrappers and optional context tags. The views point into the
 * caller's bytes, which must outlive them.
 */
#include <keymantle/private/dercursor_p.h>

#include <climits>

#include <keymantle/private/derencoding_p.h>

namespace keymantle {

namespace {

bool isUniversalTag(const TlvHeader &header, int tag)
{
    return header.tagClass == V_ASN1_UNIVERSAL && header.tag == tag;
}

// The common header read at once: a tag number below 31 and a minimal
// definite length of up to four octets (X.690 8.1.2.2, 8.1.3, 10.1).
bool readShortDerHeader(const unsigned char *data, std::size_t size, TlvHeader &header)
{
    // 0x1F in the low five bits announces a tag number in further octets, which next() leaves to
    // readTlvHeader().
    if (size < 2 || (data[0] & 0x1F) == 0x1F)
        return false;
    header.tagClass = data[0] & 0xC0;
    header.constructed = data[0] & 0x20;
    header.tag = data[0] & 0x1F;
    header.indefinite = false;
    std::size_t length = data[1];
    std::size_t headerSize = 2;
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        // Refuses the indefinite form (0x80) and a leading zero octet. The size test comes before
        // data[2], so that octet is there to read.
        if (octets == 0 || octets > 4 || size < 2 + octets || data[2] == 0)
            return false;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = (length << 8) | data[2 + i];
        // The short form would have done: 81 7F is refused, while 82 01 00 gives length 256 and a
        // 4-octet header.
        if (length < 0x80)
            return false;
        headerSize += octets;
    }
    header.headerSize = headerSize;
    header.length = length;
    // headerSize is at most size here, so the subtraction cannot wrap, and an element running past
    // the view is refused.
    return length <= size - headerSize;
}

} // namespace

bool DerCursor::next(unsigned *tag, std::size_t *headerSize, DerCursor *element)
{
    TlvHeader header;
    // A low tag number is decided by the short reader alone; its refusal is final. The other
    // branch takes high tag numbers, and refuses views of fewer than two octets. There the tag
    // must fit the 24 bits below the class, and the header must be as long as its shortest
    // encoding. Both branches refuse universal tag 0, BER's end-of-contents, and constructed
    // strings.
    if (m_size >= 2 && (m_data[0] & 0x1F) != 0x1F) {
        if (!readShortDerHeader(m_data, m_size, header) || isUniversalTag(header, 0)
            || (header.constructed && header.tagClass == V_ASN1_UNIVERSAL && isUniversalStringType(header.tag)))
            return false;
    } else if (m_size == 0 || m_size > std::size_t(INT_MAX) || !readTlvHeader(m_data, m_data + m_size, header)
        || header.indefinite || isUniversalTag(header, 0) || header.tag > 0xFFFFFF
        || derHeaderSize(header.constructed, header.length, header.tag) != header.headerSize
        || (header.constructed && header.tagClass == V_ASN1_UNIVERSAL && isUniversalStringType(header.tag)))
        return false;
    *tag = (unsigned(header.tagClass) << 24) | (header.constructed ? kDerConstructed : 0u) | unsigned(header.tag);
    *headerSize = header.headerSize;
    const std::size_t size = header.headerSize + header.length;
    *element = DerCursor(m_data, size);
    // Reached after all checks, so a refused element leaves the cursor where it was.
    m_data += size;
    m_size -= size;
    return true;
}

bool DerCursor::getAnyAsn1Element(DerCursor *element, unsigned *tag, std::size_t *headerSize)
{
    return next(tag, headerSize, element);
}

bool DerCursor::getAsn1Element(unsigned tag, DerCursor *element)
{
    DerCursor copy = *this;
    unsigned found = 0;
    std::size_t headerSize = 0;
    // `element` is written before the tag is compared, so it may hold another element when this
    // returns false.
    if (!copy.next(&found, &headerSize, element) || found != tag)
        return false;
    *this = copy;
    return true;
}

bool DerCursor::getAsn1(unsigned tag, DerCursor *content)
{
    DerCursor copy = *this;
    DerCursor element;
    unsigned found = 0;
    std::size_t headerSize = 0;
    if (!copy.next(&found, &headerSize, &element) || found != tag)
        return false;
    *content = DerCursor(element.m_data + headerSize, element.m_size - headerSize);
    *this = copy;
    return true;
}

bool DerCursor::getOptionalAsn1(unsigned tag, DerCursor *content, bool *present)
{
    *present = peekTag(tag);
    // An empty view or an element that next() refuses also counts as absent: the result is true,
    // and the cursor stays in front of it for the next read.
    return !*present || getAsn1(tag, content);
}

bool DerCursor::peekTag(unsigned tag) const
{
    DerCursor copy = *this;
    DerCursor element;
    unsigned found = 0;
    std::size_t headerSize = 0;
    return copy.next(&found, &headerSize, &element) && found == tag;
}

bool DerCursor::getInt64(int64_t *value)
{
    DerCursor content;
    // The INTEGER is consumed before its content is judged, so a value that is too long or not
    // minimal leaves the cursor past it.
    if (!getAsn1(kDerInteger, &content) || content.m_size == 0 || content.m_size > 8)
        return false;
    const unsigned char *bytes = content.m_data;
    // X.690 8.3.2: no leading octet that only repeats the sign.
    if (content.m_size > 1 && ((bytes[0] == 0x00 && !(bytes[1] & 0x80)) || (bytes[0] == 0xFF && (bytes[1] & 0x80))))
        return false;
    // Starting from all ones extends the sign of a negative value: FF 7F becomes -129, and 00 80
    // becomes 128.
    uint64_t number = (bytes[0] & 0x80) ? ~uint64_t(0) : 0;
    for (std::size_t i = 0; i < content.m_size; ++i)
        number = (number << 8) | bytes[i];
    *value = int64_t(number);
    return true;
}

QByteArray DerCursor::view() const
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(m_data), int(m_size));
}

namespace {

// X.690 8.19: subidentifiers in base 128, none with a leading 0x80, the last octet closing one.
bool isWellFormedOid(const DerCursor &content)
{
    // A set top bit says that more octets follow, so the last octet must have it clear.
    if (content.empty() || (content.data()[content.size() - 1] & 0x80))
        return false;
    bool startsSubidentifier = true;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (startsSubidentifier && content.data()[i] == 0x80)
            return false;
        // An octet with a clear top bit ends its subidentifier: in 2A 86 48, 2A stands alone and
        // 86 48 make 6 * 128 + 72 = 840. 2A 80 01 is refused, as 80 would start a subidentifier
        // with a padding zero.
        startsSubidentifier = !(content.data()[i] & 0x80);
    }
    return true;
}

} // namespace

bool getOid(DerCursor &cursor, DerCursor *oidElement, DerCursor *content)
{
    unsigned tag = 0;
    std::size_t headerSize = 0;
    DerCursor copy = cursor;
    if (!copy.getAnyAsn1Element(oidElement, &tag, &headerSize) || tag != kDerOid)
        return false;
    *content = DerCursor(oidElement->data() + headerSize, oidElement->size() - headerSize);
    cursor = copy;
    // The cursor has already moved past the identifier when a malformed one is reported.
    return isWellFormedOid(*content);
}

bool getExplicitValue(DerCursor &cursor, DerCursor *value, unsigned *tag, std::size_t *headerSize)
{
    DerCursor wrapper;
    // The wrapper must be empty after one element, or a second value inside it would go unnoticed.
    // A failure inside the wrapper leaves the cursor past it.
    return cursor.getAsn1(derContextTag(0, true), &wrapper) && wrapper.getAnyAsn1Element(value, tag, headerSize)
        && wrapper.empty();
}

DerCursor contentOf(const DerCursor &element, std::size_t headerSize)
{
    return DerCursor(element.data() + headerSize, element.size() - headerSize);
}

bool allZero(const DerCursor &bytes)
{
    // True for an empty view as well.
    return std::all_of(bytes.data(), bytes.data() + bytes.size(), [](unsigned char byte) { return byte == 0; });
}

void skipContextTag(DerCursor &cursor, unsigned number)
{
    DerCursor skipped;
    bool present = false;
    // The constructed form is tried when the primitive one was absent, so at most one element is
    // skipped: for number 1, an element starting with 81 or A1. With neither, the cursor stays put
    // and the caller is not told.
    if (!cursor.getOptionalAsn1(derContextTag(number, false), &skipped, &present) || !present)
        cursor.getOptionalAsn1(derContextTag(number, true), &skipped, &present);
}

} // namespace keymantle
