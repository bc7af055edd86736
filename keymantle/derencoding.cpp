#include "derencoding_p.h"

#include <climits>

#include "derbuilder_p.h"
#include "keystorelimits_p.h"
#include "opensslptr_p.h"

namespace keymantle {

namespace {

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

// Rewrites BER as DER, one element at a time.
class BerReader
{
public:
    // Reads one element at `cursor` (not past `end`) and appends its DER.
    bool element(const unsigned char *&cursor, const unsigned char *end, int depth, SecretBytes &out)
    {
        TlvHeader header;
        if (!readHeader(cursor, end, depth, header))
            return false;
        if (!header.constructed) {
            if (!appendDerHeader(out, false, header.length, header.tag, header.tagClass))
                return false;
            appendPrimitive(cursor, header, out);
            return true;
        }
        // A constructed string becomes one primitive string of the joined chunks.
        const bool joinString = header.tagClass == V_ASN1_UNIVERSAL && isUniversalStringType(header.tag);
        SecretBytes content;
        if (!constructedContent(cursor, end, header, depth, joinString, content))
            return false;
        if (!appendDerHeader(out, !joinString, content.size(), header.tag, header.tagClass))
            return false;
        out.append(content);
        return true;
    }

private:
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

    static void appendPrimitive(const unsigned char *&cursor, const TlvHeader &header, SecretBytes &out)
    {
        out.append(cursor, header.length);
        cursor += header.length;
    }

    // One chunk of a constructed string of type stringTag: only its content octets are appended.
    bool chunk(const unsigned char *&cursor, const unsigned char *end, int depth, int stringTag, SecretBytes &out)
    {
        TlvHeader header;
        if (!readHeader(cursor, end, depth, header))
            return false;
        // X.690 8.21: a string's chunks are OCTET STRINGs (some writers use the
        // string's own type); joining others would silently rewrite the value.
        if (header.tagClass != V_ASN1_UNIVERSAL || (header.tag != stringTag && header.tag != V_ASN1_OCTET_STRING))
            return false;
        if (!header.constructed) {
            appendPrimitive(cursor, header, out);
            return true;
        }
        SecretBytes content;
        if (!constructedContent(cursor, end, header, depth, true, content))
            return false;
        out.append(content);
        return true;
    }

    // The children of a constructed element whose header was just read: whole
    // elements, or a string's chunks.
    bool constructedContent(const unsigned char *&cursor, const unsigned char *end, const TlvHeader &header,
                            int depth, bool joinString, SecretBytes &content)
    {
        const unsigned char *contentEnd = header.indefinite ? end : cursor + header.length;
        for (;;) {
            if (header.indefinite && atEndOfContents(cursor, contentEnd)) {
                cursor += 2;
                break;
            }
            if (cursor >= contentEnd) {
                if (header.indefinite)
                    return false;
                break;
            }
            const bool read = joinString ? chunk(cursor, contentEnd, depth + 1, header.tag, content)
                                         : element(cursor, contentEnd, depth + 1, content);
            if (!read)
                return false;
        }
        return content.size() <= std::size_t(INT_MAX / 2);
    }
};

} // namespace

bool isDerElement(const unsigned char *data, std::size_t size)
{
    if (!data || size == 0 || size > std::size_t(INT_MAX / 2))
        return false;
    const unsigned char *scan = data;
    return isDer(scan, data + size, 0) && scan == data + size;
}

bool normalizeToDer(const unsigned char *data, std::size_t size, SecretBytes &out)
{
    out.clear();
    if (!data || size == 0 || size > std::size_t(INT_MAX / 2))
        return false;
    const unsigned char *end = data + size;
    if (isDerElement(data, size)) {
        out.append(data, size);
        return true;
    }
    const unsigned char *cursor = data;
    BerReader reader;
    if (!reader.element(cursor, end, 0, out) || cursor != end) {
        out.clear();
        return false;
    }
    return true;
}

bool readTlvHeader(const unsigned char *cursor, const unsigned char *end, TlvHeader &out)
{
    if (cursor >= end)
        return false;
    const unsigned char *content = cursor;
    long length = 0;
    const int flags = ASN1_get_object(&content, &length, &out.tag, &out.tagClass, long(end - cursor));
    out.constructed = flags & V_ASN1_CONSTRUCTED;
    out.indefinite = flags & 0x01;
    if ((flags & 0x80) || (out.indefinite && !out.constructed) || (!out.indefinite && length > end - content))
        return false;
    out.headerSize = std::size_t(content - cursor);
    out.length = std::size_t(length);
    return true;
}

bool readDerElement(const unsigned char *&cursor, const unsigned char *end, DerElement &out)
{
    TlvHeader header;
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

bool derChildren(const DerElement &parent, DerElement *children, int maximum, int &count)
{
    count = 0;
    if (!parent.constructed)
        return false;
    const unsigned char *cursor = parent.content;
    const unsigned char *end = parent.content + parent.contentSize;
    while (cursor < end) {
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
    unsigned char *encoded = nullptr;
    const int length = i2d_ASN1_TYPE(const_cast<ASN1_TYPE *>(value), &encoded);
    if (length <= 0)
        return false;
    const bool ok = normalizeToDer(encoded, std::size_t(length), out);
    OPENSSL_clear_free(encoded, std::size_t(length));
    return ok;
}

ASN1_TYPE *anyFromDer(const SecretBytes &der)
{
    if (der.isEmpty() || der.size() > std::size_t(INT_MAX))
        return nullptr;
    // Constructed and tagged values are stored whole; primitive ones decoded.
    const unsigned char *cursor = der.data();
    ASN1_TYPE *value = d2i_ASN1_TYPE(nullptr, &cursor, long(der.size()));
    if (value && cursor != der.data() + der.size()) {
        ASN1_TYPE_free(value);
        return nullptr;
    }
    return value;
}

} // namespace keymantle
