#include <keymantle/private/derencoding_p.h>

#include <climits>
#include <cstdint>
#include <vector>

#include <keymantle/private/derbuilder_p.h>
#include <keymantle/private/keystorelimits_p.h>
#include <keymantle/private/opensslptr_p.h>

namespace keymantle {

std::size_t derHeaderSize(bool constructed, std::size_t length, int tag)
{
    return std::size_t(ASN1_object_size(constructed ? 1 : 0, int(length), tag)) - length;
}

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

bool isUniversal(const TlvHeader &header, int tag)
{
    return header.tagClass == V_ASN1_UNIVERSAL && header.tag == tag;
}

// True when the element at `cursor` is already DER as this file writes it.
bool isDer(const unsigned char *&cursor, const unsigned char *end, int depth)
{
    TlvHeader header;
    if (depth > kMaxAsn1Depth || !readTlvHeader(cursor, end, header) || header.indefinite || isUniversal(header, 0))
        return false;
    if (std::size_t(ASN1_object_size(header.constructed ? 1 : 0, int(header.length), header.tag)) - header.length
        != header.headerSize)
        return false; // non-minimal length octets
    cursor += header.headerSize;
    if (!header.constructed) {
        cursor += header.length;
        return true;
    }
    if (header.tagClass == V_ASN1_UNIVERSAL && isUniversalStringType(header.tag))
        return false;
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

// Rewrites BER as DER in two passes over the same bytes: the first measures
// each constructed element's DER content, the second writes every header once
// with its final length, so no level holds a copy of what it contains. The
// elements open at any moment are kept on a stack of their own, not the
// call stack, so that depth costs a few dozen bytes a level.
class BerRewriter
{
public:
    explicit BerRewriter(std::size_t maxDepth) : m_maxDepth(maxDepth) {}

    bool measure(const unsigned char *data, std::size_t size, std::size_t &used, std::size_t &derSize)
    {
        const unsigned char *cursor = data;
        if (!walk(cursor, data + size, derSize))
            return false;
        used = std::size_t(cursor - data);
        return true;
    }

    // Writes the element measure() read, into `out` reserved for it.
    bool write(const unsigned char *data, std::size_t used, std::size_t derSize, SecretBytes &out)
    {
        out.reserve(derSize);
        m_out = &out;
        m_next = 0;
        const unsigned char *cursor = data;
        std::size_t written = 0;
        return walk(cursor, data + used, written) && written == derSize && out.size() == derSize;
    }

private:
    // A constructed element whose header was read and whose content is not yet.
    struct Open {
        const unsigned char *contentEnd; // the limit for its children when indefinite
        std::size_t content = 0;         // DER content so far
        std::uint32_t slot = 0;
        std::size_t stringDepth = 0; // chunks inside chunks, which may nest no deeper than any BER
        int tag = 0;
        bool indefinite = false;
        bool inString = false; // a chunk of a string: only its content counts
        bool joins = false;    // its children are a string's chunks
    };

    bool walk(const unsigned char *&cursor, const unsigned char *end, std::size_t &derSize)
    {
        m_open.clear();
        m_rootSize = 0;
        if (!element(cursor, end, false, 0))
            return false;
        while (!m_open.empty()) {
            Open &top = m_open.back();
            if (top.indefinite && atEndOfContents(cursor, top.contentEnd)) {
                cursor += 2;
                if (!close())
                    return false;
            } else if (!top.indefinite && cursor == top.contentEnd) {
                if (!close())
                    return false;
            } else if (cursor >= top.contentEnd
                       || !element(cursor, top.contentEnd, top.joins, top.joins ? top.tag : 0)) {
                return false;
            }
        }
        derSize = m_rootSize;
        return true;
    }

    // Reads one element's header at `cursor` (not past `end`): a primitive one
    // whole, a constructed one opened. `inString`: a chunk of a string of type stringTag.
    bool element(const unsigned char *&cursor, const unsigned char *end, bool inString, int stringTag)
    {
        TlvHeader header;
        if (m_open.size() > m_maxDepth || !readTlvHeader(cursor, end, header) || isEndOfContents(header))
            return false; // end-of-contents may only close an indefinite element
        // Each BIT STRING chunk carries its own count of unused bits.
        if (header.constructed && isUniversal(header, V_ASN1_BIT_STRING))
            return false;
        // X.690 8.21: a string's chunks are OCTET STRINGs (some writers use the
        // string's own type); joining others would silently rewrite the value.
        if (inString
            && (header.tagClass != V_ASN1_UNIVERSAL || (header.tag != stringTag && header.tag != V_ASN1_OCTET_STRING)))
            return false;
        cursor += header.headerSize;
        if (!header.constructed) {
            if (m_out && !inString && !appendDerHeader(*m_out, false, header.length, header.tag, header.tagClass))
                return false;
            if (m_out)
                m_out->append(cursor, header.length);
            cursor += header.length;
            return add(inString ? header.length : derHeaderSize(false, header.length, header.tag) + header.length);
        }
        Open open;
        open.stringDepth = inString ? m_open.back().stringDepth + 1 : 0;
        if (open.stringDepth > std::size_t(kMaxAsn1Depth))
            return false;
        open.contentEnd = header.indefinite ? end : cursor + header.length;
        open.tag = header.tag;
        open.indefinite = header.indefinite;
        open.inString = inString;
        // A constructed string becomes one primitive string of the joined chunks.
        open.joins = inString || (header.tagClass == V_ASN1_UNIVERSAL && isUniversalStringType(header.tag));
        if (!inString) {
            open.slot = std::uint32_t(m_out ? m_next++ : m_lengths.size());
            if (m_out) {
                if (open.slot >= m_lengths.size()
                    || !appendDerHeader(*m_out, !open.joins, m_lengths[open.slot], header.tag, header.tagClass))
                    return false;
            } else {
                m_lengths.push_back(0);
            }
        }
        m_open.push_back(open);
        return true;
    }

    bool close()
    {
        const Open open = m_open.back();
        m_open.pop_back();
        if (open.inString)
            return add(open.content);
        if (!m_out)
            m_lengths[open.slot] = std::uint32_t(open.content);
        return add(derHeaderSize(!open.joins, open.content, open.tag) + open.content);
    }

    // What an element's DER adds to the one around it.
    bool add(std::size_t size)
    {
        std::size_t &total = m_open.empty() ? m_rootSize : m_open.back().content;
        total += size;
        return total <= std::size_t(INT_MAX / 2);
    }

    const std::size_t m_maxDepth;
    std::vector<Open> m_open;
    std::size_t m_rootSize = 0;
    std::vector<std::uint32_t> m_lengths; // each constructed element's DER content, in the order met
    std::size_t m_next = 0;
    SecretBytes *m_out = nullptr;
};

} // namespace

bool isDerElement(const unsigned char *data, std::size_t size)
{
    if (!data || size == 0 || size > std::size_t(INT_MAX / 2))
        return false;
    const unsigned char *scan = data;
    return isDer(scan, data + size, 0) && scan == data + size;
}

bool normalizeToDer(const unsigned char *data, std::size_t size, SecretBytes &out, std::size_t maxDepth)
{
    out.clear();
    if (!data || size == 0 || size > std::size_t(INT_MAX / 2))
        return false;
    if (isDerElement(data, size)) {
        out.append(data, size);
        return true;
    }
    std::size_t used = 0;
    if (normalizeFirstToDer(data, size, out, used, maxDepth) && used == size)
        return true;
    out.clear();
    return false;
}

bool normalizeFirstToDer(const unsigned char *data, std::size_t size, SecretBytes &out, std::size_t &used,
                         std::size_t maxDepth)
{
    out.clear();
    if (!data || size == 0 || size > std::size_t(INT_MAX / 2))
        return false;
    BerRewriter rewriter(maxDepth);
    std::size_t derSize = 0;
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
    if (out.indefinite && !out.constructed)
        return false;
    if (lengthOctet > 0x80) {
        std::size_t octets = lengthOctet & 0x7F;
        if (std::size_t(end - p) < octets)
            return false;
        for (; octets > 0 && *p == 0; --octets)
            ++p;
        if (octets > sizeof(long))
            return false;
        for (; octets > 0; --octets) {
            if (length > (std::size_t(LONG_MAX) >> 8))
                return false;
            length = (length << 8) | *p++;
        }
    } else if (!out.indefinite) {
        length = lengthOctet;
    }
    if (length > std::size_t(end - p))
        return false;
    out.headerSize = std::size_t(p - cursor);
    out.length = length;
    return true;
}

} // namespace keymantle
