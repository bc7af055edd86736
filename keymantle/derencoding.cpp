/*
 * Parses, checks and rewrites BER and DER held in memory. readTlvHeader is the tolerant header
 * parser beneath most of it; isDer adds the DER rules on top, and BerRewriter turns what fails
 * them into DER by running one recursive walk twice, first to measure and then to write. DerCursor
 * steps through strict DER one element at a time, while readDerElement and derChildren split
 * definite-length elements without insisting on minimal headers. Cursors and DerElement point into
 * the caller's bytes, which must outlive them. anyToDer and anyFromDer connect this to OpenSSL's
 * ASN1_TYPE.
 */
#include "derencoding_p.h"

#include <climits>
#include <cstdint>
#include <vector>

#include "keystorelimits_p.h"
#include "opensslptr_p.h"

namespace keymantle {

// Looks at the number alone, so callers test for the universal class first: context-specific tag 4
// is not an OCTET STRING.
bool isUniversalStringType(int tag)
{
    switch (tag) {
    case V_ASN1_BIT_STRING:
    case V_ASN1_OCTET_STRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_UTCTIME:
    case V_ASN1_GENERALIZEDTIME:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_ISO64STRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_BMPSTRING:
        return true;
    default:
        return false;
    }
}

namespace {

void appendHeader(SecretBytes &out, bool constructed, std::size_t length, int tag, int xclass)
{
    // A tag number takes at most six octets and an int length at most five, so 16 are enough. The
    // cast to int relies on callers keeping lengths within INT_MAX / 2.
    unsigned char header[16];
    unsigned char *cursor = header;
    ASN1_put_object(&cursor, constructed ? 1 : 0, int(length), tag, xclass);
    out.append(header, std::size_t(cursor - header));
}

bool isUniversal(const TlvHeader &header, int tag)
{
    return header.tagClass == V_ASN1_UNIVERSAL && header.tag == tag;
}

// True when the element at `cursor` is already DER as this file writes it.
bool isDer(const unsigned char *&cursor, const unsigned char *end, int depth)
{
    TlvHeader header;
    // Universal tag 0 is reserved for end-of-contents, which has no place among definite lengths.
    if (depth > kMaxAsn1Depth || !readTlvHeader(cursor, end, header) || header.indefinite || isUniversal(header, 0))
        return false;
    // ASN1_object_size counts header and content together, so taking the length off leaves the
    // shortest possible header. Five octets of content sent as 81 05 have a header of 3 where 2 is
    // expected. Padded tag numbers fail the same comparison.
    if (std::size_t(ASN1_object_size(header.constructed ? 1 : 0, int(header.length), header.tag)) - header.length
        != header.headerSize)
        return false; // non-minimal length octets
    cursor += header.headerSize;
    if (!header.constructed) {
        cursor += header.length;
        return true;
    }
    // DER has string types in primitive form only.
    if (header.tagClass == V_ASN1_UNIVERSAL && isUniversalStringType(header.tag))
        return false;
    // Children are bounded by their parent's content, not by end, so none can reach into a sibling
    // of the parent. As each must fit, the loop stops exactly at contentEnd.
    const unsigned char *contentEnd = cursor + header.length;
    while (cursor < contentEnd) {
        if (!isDer(cursor, contentEnd, depth + 1))
            return false;
    }
    return true;
}

// X.690 8.1.5: two zero octets close an indefinite length.
bool atEndOfContents(const unsigned char *cursor, const unsigned char *end)
{
    return end - cursor >= 2 && cursor[0] == 0 && cursor[1] == 0;
}

bool isEndOfContents(const TlvHeader &header)
{
    return header.tag == 0 && header.tagClass == 0 && !header.constructed && header.headerSize == 2
        && header.length == 0;
}

std::size_t derHeaderSize(bool constructed, std::size_t length, int tag)
{
    return std::size_t(ASN1_object_size(constructed ? 1 : 0, int(length), tag)) - length;
}

// Rewrites BER as DER in two passes over the same bytes: the first measures
// each constructed element's DER content, the second writes every header once
// with its final length, so no level holds a copy of what it contains.
class BerRewriter
{
public:
    // Must run before write(), and once per rewriter: while m_out is null, element() only counts
    // and records lengths. used and derSize tell write() what to read and how much to expect.
    bool measure(const unsigned char *data, std::size_t size, std::size_t &used, std::size_t &derSize)
    {
        const unsigned char *cursor = data;
        if (!element(cursor, data + size, 0, derSize))
            return false;
        used = std::size_t(cursor - data);
        return true;
    }

    // Writes the element measure() read, into `out` reserved for it.
    bool write(const unsigned char *data, std::size_t used, std::size_t derSize, SecretBytes &out)
    {
        out.reserve(derSize);
        m_out = &out;
        // The second walk takes the recorded lengths from the start again, in the same order.
        m_next = 0;
        const unsigned char *cursor = data;
        std::size_t written = 0;
        // Both passes have to agree on the size; otherwise a header already written would carry a
        // wrong length.
        return element(cursor, data + used, 0, written) && written == derSize && out.size() == derSize;
    }

private:
    // Reads one element at `cursor` (not past `end`), appends its DER when
    // writing, and gives the size of that DER.
    bool element(const unsigned char *&cursor, const unsigned char *end, int depth, std::size_t &derSize)
    {
        TlvHeader header;
        if (!readHeader(cursor, end, depth, header))
            return false;
        if (!header.constructed) {
            if (m_out) {
                appendHeader(*m_out, false, header.length, header.tag, header.tagClass);
                m_out->append(cursor, header.length);
            }
            cursor += header.length;
            derSize = derHeaderSize(false, header.length, header.tag) + header.length;
            return true;
        }
        // A constructed string becomes one primitive string of the joined chunks.
        const bool joinString = header.tagClass == V_ASN1_UNIVERSAL && isUniversalStringType(header.tag);
        // The slot is claimed before the children are read, so both passes number parents ahead of
        // their children. For a SEQUENCE holding a SEQUENCE with a one-octet INTEGER, the outer
        // one has slot 0 (content 5) and the inner one slot 1 (content 3).
        const std::size_t slot = m_out ? m_next++ : m_lengths.size();
        if (m_out) {
            if (slot >= m_lengths.size())
                return false;
            // The header precedes content not yet written, hence the need for a measured length. A
            // joined string loses its constructed bit here.
            appendHeader(*m_out, !joinString, m_lengths[slot], header.tag, header.tagClass);
        } else {
            m_lengths.push_back(0);
        }
        std::size_t content = 0;
        if (!constructedContent(cursor, end, header, depth, joinString, content))
            return false;
        // Addressed by index because children may have grown the vector meanwhile. The limit in
        // constructedContent() keeps the value within 32 bits.
        if (!m_out)
            m_lengths[slot] = std::uint32_t(content);
        derSize = derHeaderSize(!joinString, content, header.tag) + content;
        return true;
    }

    // Reads the header at `cursor` and moves past it, refusing what no DER form can hold.
    static bool readHeader(const unsigned char *&cursor, const unsigned char *end, int depth, TlvHeader &header)
    {
        if (depth > kMaxAsn1Depth || !readTlvHeader(cursor, end, header) || isEndOfContents(header))
            return false; // end-of-contents may only close an indefinite element
        // Each BIT STRING chunk carries its own count of unused bits.
        if (header.constructed && isUniversal(header, V_ASN1_BIT_STRING))
            return false;
        cursor += header.headerSize;
        return true;
    }

    // One chunk of a constructed string of type stringTag: only its content octets count.
    bool chunk(const unsigned char *&cursor, const unsigned char *end, int depth, int stringTag, std::size_t &size)
    {
        // The chunk's own header is dropped: 24 80 04 02 AA BB 04 01 CC 00 00 has chunks of 2 and
        // 1 octets and becomes 04 03 AA BB CC.
        TlvHeader header;
        if (!readHeader(cursor, end, depth, header))
            return false;
        // X.690 8.21: a string's chunks are OCTET STRINGs (some writers use the
        // string's own type); joining others would silently rewrite the value.
        if (header.tagClass != V_ASN1_UNIVERSAL || (header.tag != stringTag && header.tag != V_ASN1_OCTET_STRING))
            return false;
        // A chunk may itself be in chunks. It writes no header, so it takes no slot in m_lengths
        // in either pass.
        if (header.constructed)
            return constructedContent(cursor, end, header, depth, true, size);
        if (m_out)
            m_out->append(cursor, header.length);
        cursor += header.length;
        size = header.length;
        return true;
    }

    // The children of a constructed element whose header was just read: whole
    // elements, or a string's chunks.
    bool constructedContent(const unsigned char *&cursor, const unsigned char *end, const TlvHeader &header,
                            int depth, bool joinString, std::size_t &content)
    {
        // An indefinite element has no end of its own yet; the enclosing one is the limit until
        // the closing zeros turn up.
        const unsigned char *contentEnd = header.indefinite ? end : cursor + header.length;
        content = 0;
        for (;;) {
            // Tested before a child is read, since readHeader() refuses 00 00 as an element.
            if (header.indefinite && atEndOfContents(cursor, contentEnd)) {
                cursor += 2;
                break;
            }
            // A definite element is complete here, even with no children; an indefinite one has
            // run out without its closing zeros.
            if (cursor >= contentEnd) {
                if (header.indefinite)
                    return false;
                break;
            }
            std::size_t child = 0;
            const bool read = joinString ? chunk(cursor, contentEnd, depth + 1, header.tag, child)
                                         : element(cursor, contentEnd, depth + 1, child);
            if (!read)
                return false;
            content += child;
            // Checked after each child, so the sum cannot overflow and stays fit for the int
            // lengths OpenSSL takes.
            if (content > std::size_t(INT_MAX / 2))
                return false;
        }
        return true;
    }

    std::vector<std::uint32_t> m_lengths; // each constructed element's DER content, in the order met
    std::size_t m_next = 0;
    // Null while measuring, the destination while writing; not owned.
    SecretBytes *m_out = nullptr;
};

} // namespace

bool isDerElement(const unsigned char *data, std::size_t size)
{
    // The size limit keeps the casts to int further down in range, header octets included.
    if (!data || size == 0 || size > std::size_t(INT_MAX / 2))
        return false;
    const unsigned char *scan = data;
    // isDer() stops after the first element, so the comparison is what refuses trailing bytes.
    return isDer(scan, data + size, 0) && scan == data + size;
}

bool normalizeToDer(const unsigned char *data, std::size_t size, SecretBytes &out)
{
    // out is emptied before data is read, so data must not point into it.
    out.clear();
    if (!data || size == 0 || size > std::size_t(INT_MAX / 2))
        return false;
    // Input that is already DER is copied unchanged, without the two passes.
    if (isDerElement(data, size)) {
        out.append(data, size);
        return true;
    }
    std::size_t used = 0;
    if (normalizeFirstToDer(data, size, out, used) && used == size)
        return true;
    // When only the trailing bytes were at fault, out already holds the first element and has to
    // be emptied again.
    out.clear();
    return false;
}

bool normalizeFirstToDer(const unsigned char *data, std::size_t size, SecretBytes &out, std::size_t &used)
{
    out.clear();
    if (!data || size == 0 || size > std::size_t(INT_MAX / 2))
        return false;
    BerRewriter rewriter;
    std::size_t derSize = 0;
    // The order matters: write() uses the used and derSize that measure() sets. used means
    // something to the caller only when the result is true.
    if (!rewriter.measure(data, size, used, derSize) || !rewriter.write(data, used, derSize, out)) {
        out.clear();
        return false;
    }
    return true;
}

bool isDerElement(const DerCursor &element)
{
    return isDerElement(element.data(), element.size());
}

QByteArray DerCursor::view() const
{
    // fromRawData makes no copy, so the array must not be used after the bytes under the cursor
    // are gone.
    return QByteArray::fromRawData(reinterpret_cast<const char *>(m_data), int(m_size));
}

// The common header read at once: a tag number below 31 and a minimal
// definite length of up to four octets (X.690 8.1.2.2, 8.1.3, 10.1).
static bool readShortDerHeader(const unsigned char *data, std::size_t size, TlvHeader &header)
{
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
        // No octets would mean an indefinite length, and a leading zero a length that is not
        // minimal.
        if (octets == 0 || octets > 4 || size < 2 + octets || data[2] == 0)
            return false;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = (length << 8) | data[2 + i];
        // A value below 0x80 belongs in the short form, so 81 7F is refused, whereas 82 01 2C
        // gives length 300 and a header of 4.
        if (length < 0x80)
            return false;
        headerSize += octets;
    }
    header.headerSize = headerSize;
    header.length = length;
    // The subtraction cannot wrap, because size was checked against every header octet read above.
    return length <= size - headerSize;
}

// Takes one element off the front, and on failure changes neither the cursor nor the results. The
// class goes into the top bits of *tag and the number below them, so context-specific primitive 1
// becomes 0x80000001; that is why numbers above 0xFFFFFF are refused. Only the element's own
// header is checked, not what is nested inside it.
bool DerCursor::next(unsigned *tag, std::size_t *headerSize, DerCursor *element)
{
    TlvHeader header;
    // Low tag numbers take the short reader, which enforces minimal lengths itself. The other
    // branch uses the tolerant parser and so has to add those checks.
    if (m_size >= 2 && (m_data[0] & 0x1F) != 0x1F) {
        if (!readShortDerHeader(m_data, m_size, header) || isUniversal(header, 0)
            || (header.constructed && header.tagClass == V_ASN1_UNIVERSAL && isUniversalStringType(header.tag)))
            return false;
    } else if (m_size == 0 || m_size > std::size_t(INT_MAX) || !readTlvHeader(m_data, m_data + m_size, header)
        || header.indefinite || isUniversal(header, 0) || header.tag > 0xFFFFFF
        || derHeaderSize(header.constructed, header.length, header.tag) != header.headerSize
        || (header.constructed && header.tagClass == V_ASN1_UNIVERSAL && isUniversalStringType(header.tag)))
        return false;
    *tag = (unsigned(header.tagClass) << 24) | (header.constructed ? kDerConstructed : 0u) | unsigned(header.tag);
    *headerSize = header.headerSize;
    const std::size_t size = header.headerSize + header.length;
    *element = DerCursor(m_data, size);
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
    // Reading from a copy leaves this cursor where it was when the tag differs. *element may have
    // been set by then, so use it only after true.
    DerCursor copy = *this;
    unsigned found = 0;
    std::size_t headerSize = 0;
    if (!copy.next(&found, &headerSize, element) || found != tag)
        return false;
    *this = copy;
    return true;
}

// Gives the content without its header, and moves past the whole element only when the tag
// matches.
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
    // Absence counts as success and leaves the cursor and *content alone. The end of the input and
    // a malformed element also show as absent, the latter then failing at the next read that
    // expects something.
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
    // Once getAsn1() succeeds the cursor is past the INTEGER, even if its content is refused here
    // or below.
    if (!getAsn1(kDerInteger, &content) || content.m_size == 0 || content.m_size > 8)
        return false;
    const unsigned char *bytes = content.m_data;
    // X.690 8.3.2: no leading octet that only repeats the sign.
    if (content.m_size > 1 && ((bytes[0] == 0x00 && !(bytes[1] & 0x80)) || (bytes[0] == 0xFF && (bytes[1] & 0x80))))
        return false;
    // Starting from all ones extends a negative sign: FF 7F gives -129, while 00 80 gives 128.
    // Eight octets push the starting value out entirely.
    uint64_t number = (bytes[0] & 0x80) ? ~uint64_t(0) : 0;
    for (std::size_t i = 0; i < content.m_size; ++i)
        number = (number << 8) | bytes[i];
    *value = int64_t(number);
    return true;
}

// Accepts BER, including padded tag numbers and lengths; callers that need DER compare headerSize
// with the shortest one. On failure out may be partly filled.
bool readTlvHeader(const unsigned char *cursor, const unsigned char *end, TlvHeader &out)
{
    if (!cursor || cursor >= end)
        return false;
    const unsigned char *p = cursor;
    const unsigned char first = *p++;
    out.tagClass = first & 0xC0;
    out.constructed = first & 0x20;
    long tag = first & 0x1F;
    if (tag == 0x1F) {
        // X.690 8.1.2.4: the number in base 128, most significant group first.
        tag = 0;
        unsigned char group = 0;
        do {
            // Tested before the shift, so the number cannot exceed INT_MAX.
            if (p == end || tag > (INT_MAX >> 7))
                return false;
            group = *p++;
            tag = (tag << 7) | (group & 0x7F);
        } while (group & 0x80);
    }
    out.tag = int(tag);
    if (p == end)
        return false;
    const unsigned char lengthOctet = *p++;
    std::size_t length = 0;
    out.indefinite = lengthOctet == 0x80;
    // A primitive element has no children after which closing zeros could be recognised.
    if (out.indefinite && !out.constructed)
        return false;
    if (lengthOctet > 0x80) {
        std::size_t octets = lengthOctet & 0x7F;
        if (std::size_t(end - p) < octets)
            return false;
        // Leading zeros are skipped but still count in headerSize: 04 84 00 00 00 05 reads as
        // length 5 with a header of 6, where DER would use 2.
        for (; octets > 0 && *p == 0; --octets)
            ++p;
        if (octets > sizeof(long))
            return false;
        for (; octets > 0; --octets) {
            // Keeps the length within LONG_MAX after the next shift.
            if (length > (std::size_t(LONG_MAX) >> 8))
                return false;
            length = (length << 8) | *p++;
        }
    } else if (!out.indefinite) {
        length = lengthOctet;
    }
    // Compared with the bytes left, so cursor + headerSize + length stays within end. An
    // indefinite length is 0 here and passes.
    if (length > std::size_t(end - p))
        return false;
    out.headerSize = std::size_t(p - cursor);
    out.length = length;
    return true;
}

bool readDerElement(const unsigned char *&cursor, const unsigned char *end, DerElement &out)
{
    TlvHeader header;
    // Any definite length will do, minimal or not, unlike in DerCursor::next(). On failure neither
    // cursor nor out changes.
    if (cursor >= end || end - cursor > long(INT_MAX) || !readTlvHeader(cursor, end, header) || header.indefinite)
        return false;
    out.start = cursor;
    out.content = cursor + header.headerSize;
    out.contentSize = header.length;
    out.size = header.headerSize + header.length;
    out.tag = header.tag;
    out.tagClass = header.tagClass;
    out.constructed = header.constructed;
    cursor = out.content + out.contentSize;
    return true;
}

bool readWholeDerElement(const unsigned char *data, std::size_t size, DerElement &out)
{
    const unsigned char *cursor = data;
    return data && readDerElement(cursor, data + size, out) && cursor == data + size;
}

// Splits one level only, into an array of maximum entries owned by the caller. An empty parent
// gives true with count 0; on failure, count says how many children were read before it.
bool derChildren(const DerElement &parent, DerElement *children, int maximum, int &count)
{
    count = 0;
    if (!parent.constructed)
        return false;
    const unsigned char *cursor = parent.content;
    const unsigned char *end = parent.content + parent.contentSize;
    while (cursor < end) {
        // The limit is tested first, so children[maximum] is not touched; one child too many is a
        // failure, not a shortened list.
        if (count == maximum || !readDerElement(cursor, end, children[count]))
            return false;
        ++count;
    }
    return true;
}

bool anyToDer(const ASN1_TYPE *value, SecretBytes &out)
{
    out.clear();
    if (!value)
        return false;
    // A null pointer makes OpenSSL allocate the buffer, which is released below.
    unsigned char *encoded = nullptr;
    const int length = i2d_ASN1_TYPE(const_cast<ASN1_TYPE *>(value), &encoded);
    if (length <= 0)
        return false;
    // An ASN1_TYPE keeps a SEQUENCE or SET as the bytes it was given, which may be BER, so the
    // encoding still has to be normalised.
    const bool ok = normalizeToDer(encoded, std::size_t(length), out);
    // Wipes the temporary copy before freeing it, whether or not the rewrite succeeded.
    OPENSSL_clear_free(encoded, std::size_t(length));
    return ok;
}

// The caller owns the result and frees it with ASN1_TYPE_free.
ASN1_TYPE *anyFromDer(const SecretBytes &der)
{
    if (der.isEmpty() || der.size() > std::size_t(INT_MAX))
        return nullptr;
    // Constructed and tagged values are stored whole; primitive ones decoded.
    const unsigned char *cursor = der.data();
    ASN1_TYPE *value = d2i_ASN1_TYPE(nullptr, &cursor, long(der.size()));
    // d2i_ASN1_TYPE moves cursor past what it read, so stopping short of the end means trailing
    // bytes; the value is then freed and refused.
    if (value && cursor != der.data() + der.size()) {
        ASN1_TYPE_free(value);
        return nullptr;
    }
    return value;
}

} // namespace keymantle
