#include "derencoding.h"

#include <climits>

#include "keystorelimits.h"
#include "opensslptr.h"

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

void appendHeader(SecretBytes &out, bool constructed, std::size_t length, int tag, int xclass)
{
    unsigned char header[16];
    unsigned char *cursor = header;
    ASN1_put_object(&cursor, constructed ? 1 : 0, int(length), tag, xclass);
    out.append(header, std::size_t(cursor - header));
}

// True when the element at `cursor` is already DER as this file writes it.
bool isDer(const unsigned char *&cursor, const unsigned char *end, int depth)
{
    if (depth > kMaxAsn1Depth || cursor >= end)
        return false;
    const unsigned char *start = cursor;
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const int flags = ASN1_get_object(&cursor, &length, &tag, &xclass, long(end - cursor));
    if ((flags & 0x80) || (flags & 0x01) || length > end - cursor || (xclass == V_ASN1_UNIVERSAL && tag == 0))
        return false;
    const bool constructed = flags & V_ASN1_CONSTRUCTED;
    if (ASN1_object_size(constructed ? 1 : 0, int(length), tag) - length != cursor - start)
        return false; // non-minimal length octets
    if (!constructed) {
        cursor += length;
        return true;
    }
    if (xclass == V_ASN1_UNIVERSAL && isUniversalStringType(tag))
        return false;
    const unsigned char *contentEnd = cursor + length;
    while (cursor < contentEnd) {
        if (!isDer(cursor, contentEnd, depth + 1))
            return false;
    }
    return true;
}

class BerReader
{
public:
    // Reads one element at `cursor` (not past `end`) and appends its DER.
    // For chunks of a constructed string, only the content octets are appended.
    bool element(const unsigned char *&cursor, const unsigned char *end, int depth,
                 SecretBytes &out, bool contentOnly, int chunkTag = -1)
    {
        if (depth > kMaxAsn1Depth || cursor >= end)
            return false;
        const unsigned char *start = cursor;
        long length = 0;
        int tag = 0;
        int xclass = 0;
        const long available = long(end - cursor);
        const int flags = ASN1_get_object(&cursor, &length, &tag, &xclass, available);
        if (flags & 0x80)
            return false;
        const bool constructed = flags & V_ASN1_CONSTRUCTED;
        const bool indefinite = flags & 0x01;
        if (indefinite && !constructed)
            return false;
        if (!indefinite && length > end - cursor)
            return false;
        // End-of-contents may only close an indefinite element.
        if (tag == 0 && xclass == 0 && !constructed && cursor - start == 2 && length == 0)
            return false;

        // X.690 8.21: a string's chunks are OCTET STRINGs (some writers use the
        // string's own type); joining others would silently rewrite the value.
        if (contentOnly && (xclass != V_ASN1_UNIVERSAL || (tag != chunkTag && tag != V_ASN1_OCTET_STRING)))
            return false;
        // Each BIT STRING chunk carries its own count of unused bits.
        if (constructed && xclass == V_ASN1_UNIVERSAL && tag == V_ASN1_BIT_STRING)
            return false;
        const bool joinString = contentOnly || (constructed && xclass == V_ASN1_UNIVERSAL
                                                && isUniversalStringType(tag));
        if (!constructed) {
            if (!contentOnly)
                appendHeader(out, false, std::size_t(length), tag, xclass);
            out.append(cursor, std::size_t(length));
            cursor += length;
            return true;
        }

        SecretBytes content;
        const unsigned char *contentEnd = indefinite ? end : cursor + length;
        while (true) {
            if (indefinite) {
                if (contentEnd - cursor >= 2 && cursor[0] == 0 && cursor[1] == 0) {
                    cursor += 2;
                    break;
                }
                if (cursor >= contentEnd)
                    return false;
            } else if (cursor >= contentEnd) {
                break;
            }
            if (!element(cursor, contentEnd, depth + 1, content, joinString, joinString ? tag : -1))
                return false;
        }
        if (content.size() > std::size_t(INT_MAX / 2))
            return false;
        if (contentOnly) {
            out.append(content);
        } else if (joinString) {
            appendHeader(out, false, content.size(), tag, xclass);
            out.append(content);
        } else {
            appendHeader(out, true, content.size(), tag, xclass);
            out.append(content);
        }
        return true;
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
    if (!reader.element(cursor, end, 0, out, false) || cursor != end) {
        out.clear();
        return false;
    }
    return true;
}

bool readDerElement(const unsigned char *&cursor, const unsigned char *end, DerElement &out)
{
    if (cursor >= end || end - cursor > long(INT_MAX))
        return false;
    const unsigned char *start = cursor;
    const unsigned char *content = cursor;
    long length = 0;
    const int flags = ASN1_get_object(&content, &length, &out.tag, &out.tagClass, long(end - cursor));
    if ((flags & 0x80) || (flags & 0x01) || length > end - content)
        return false;
    out.start = start;
    out.content = content;
    out.contentSize = std::size_t(length);
    out.size = std::size_t(content + length - start);
    out.constructed = flags & V_ASN1_CONSTRUCTED;
    cursor = content + length;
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
