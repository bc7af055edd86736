/*
 * Walks a byte string as DER and reports the first broken rule with its offset. derViolation
 * starts a Walker, whose element and run call each other down the tree: element checks one header
 * and value, run checks a sequence of them and, for a SET, their order. readHeader serves both the
 * strict walk and the lenient look into OCTET STRINGs. Pointers at every level refer to the one
 * input buffer, which has to outlive the walk and lets an offset be taken from its start.
 */
#include "support/strictder.h"

#include <vector>

namespace {

enum TagClass { Universal = 0 };
enum UniversalTag {
    EndOfContents = 0, Boolean = 1, Integer = 2, BitString = 3, OctetString = 4, Null = 5, ObjectIdentifier = 6,
    External = 8, Enumerated = 10, EmbeddedPdv = 11, RelativeOid = 13, Sequence = 16, Set = 17, UtcTime = 23,
    GeneralizedTime = 24, CharacterString = 29
};

// Bounds the recursion, so deeply nested input gives a fault instead of exhausting the stack. The
// outermost element has depth 0 and depth 64 is still accepted.
constexpr int kMaxDepth = 64;

// content points into the caller's buffer. With an indefinite length, length stays 0 and says
// nothing about the size.
struct Header {
    int tagClass = 0;
    bool constructed = false;
    quint32 number = 0;
    bool indefinite = false;
    quint64 length = 0;
    const unsigned char *content = nullptr;
};

// Reads an identifier and a length; null when they are DER (or, unless
// `strict`, BER), otherwise the rule they break.
const char *readHeader(const unsigned char *p, const unsigned char *end, bool strict, Header &header)
{
    if (p >= end)
        return "element missing";
    header.tagClass = *p >> 6;
    header.constructed = *p & 0x20;
    header.number = *p & 0x1f;
    ++p;
    if (header.number == 0x1f) {
        // A first group of 0x80 adds only zeros to the number, so a shorter form exists.
        if (p < end && *p == 0x80 && strict)
            return "tag number with a leading zero group";
        header.number = 0;
        do {
            // Tested before each shift: a number below 2^24 moved up by 7 bits stays below 2^31
            // and fits. The octets 81 00 give 1, then 1 * 128 + 0 = 128.
            if (p >= end || header.number >> 24)
                return "tag number cut short or too large";
            header.number = (header.number << 7) | (*p & 0x7f);
        } while (*p++ & 0x80);
        if (header.number < 0x1f && strict)
            return "small tag number in the long form";
    }
    if (p >= end)
        return "length missing";
    const unsigned char first = *p++;
    header.indefinite = first == 0x80;
    if (header.indefinite) {
        if (strict)
            return "indefinite length";
        header.content = p;
        return nullptr;
    }
    if (first < 0x80) {
        header.length = first;
    } else {
        const int count = first & 0x7f;
        // Eight octets fill a quint64 exactly. The comparison also guarantees that the octets read
        // below exist.
        if (count > 8 || end - p < count)
            return "length octets cut short or too many";
        if (strict && *p == 0)
            return "length with a leading zero octet";
        header.length = 0;
        // Big-endian: 82 01 00 has count 2 and gives 1 * 256 + 0 = 256.
        for (int i = 0; i < count; ++i)
            header.length = (header.length << 8) | *p++;
        if (strict && header.length < 0x80)
            return "long form for a short length";
    }
    // Compared with the bytes left rather than added to the pointer, since a huge length could
    // overflow the addition.
    if (header.length > quint64(end - p))
        return "length beyond its container";
    header.content = p;
    return nullptr;
}

// Whether the bytes read as ASN.1 elements, BER allowed, up to their end or
// up to an indefinite length (which BER alone allows). Zeros, as in many
// binary values, are no end-of-contents there.
bool readsAsAsn1(const unsigned char *p, const unsigned char *end)
{
    // An empty value holds no element, so an empty OCTET STRING is left alone.
    if (p >= end)
        return false;
    while (p < end) {
        Header header;
        if (readHeader(p, end, false, header) || (header.tagClass == Universal && header.number == EndOfContents))
            return false;
        // The end cannot be found without walking the content, so a constructed element is
        // accepted at this point. The strict walk that follows then reports the indefinite length
        // instead of passing over it as plain data.
        if (header.indefinite)
            return header.constructed;
        p = header.content + header.length;
    }
    return true;
}

// These universal types have only a constructed form; DER requires the primitive form for the
// others, strings included.
bool isConstructedOnly(quint32 tag)
{
    return tag == External || tag == EmbeddedPdv || tag == Sequence || tag == Set || tag == CharacterString;
}

bool isDigits(const unsigned char *p, quint64 count)
{
    for (quint64 i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
    }
    return true;
}

// X.690 11.7: YYYYMMDDHHMMSS[.fraction]Z, the fraction without trailing zeros.
bool isDerGeneralizedTime(const unsigned char *p, quint64 length)
{
    // The length test comes first because the other two index into the value.
    if (length < 15 || p[length - 1] != 'Z' || !isDigits(p, 14))
        return false;
    if (length == 15)
        return true;
    // Length 17 is 14 digits, a point, one digit and Z, so 17 - 16 = 1 fraction digit is checked.
    // A fraction of ".50" fails on its last zero.
    return p[14] == '.' && length > 16 && isDigits(p + 15, length - 16) && p[length - 2] != '0';
}

// Checks the value of a primitive universal element and returns null when it is acceptable. Types
// without a case, such as character strings, pass unchecked.
const char *valueFault(const Header &h)
{
    const unsigned char *c = h.content;
    const quint64 n = h.length;
    switch (h.number) {
    case Boolean:
        if (n != 1)
            return "BOOLEAN not one octet long";
        return c[0] == 0x00 || c[0] == 0xff ? nullptr : "BOOLEAN true other than FF";
    case Integer:
    case Enumerated:
        if (n == 0)
            return "INTEGER without content";
        // The first octet is redundant when it merely repeats the sign bit of the second: 00 7F is
        // rejected, but 00 80 (128) needs its zero, just as FF 7F (-129) needs its FF.
        if (n > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80))))
            return "INTEGER in more octets than it needs";
        return nullptr;
    case Null:
        return n == 0 ? nullptr : "NULL with content";
    case BitString:
        if (n == 0)
            return "BIT STRING without its count of unused bits";
        if (c[0] > 7 || (n == 1 && c[0] != 0))
            return "BIT STRING with an impossible count of unused bits";
        // With 3 unused bits the mask is 7, so a last octet of A8 passes and A9 fails. An empty
        // bit string has count 0 and mask 0, and passes.
        return (c[n - 1] & ((1u << c[0]) - 1)) == 0 ? nullptr : "BIT STRING whose unused bits are not zero";
    case ObjectIdentifier:
    case RelativeOid:
        if (n == 0)
            return "OBJECT IDENTIFIER without content";
        for (quint64 i = 0; i < n; ++i) {
            // 0x80 is padding only where an arc begins, which is at the start or after an octet
            // without the continuation bit. Inside an arc it is a legitimate zero group, as in 81
            // 80 00.
            if (c[i] == 0x80 && (i == 0 || !(c[i - 1] & 0x80)))
                return "OBJECT IDENTIFIER arc with a leading zero group";
        }
        return c[n - 1] & 0x80 ? "OBJECT IDENTIFIER whose last arc is cut short" : nullptr;
    case UtcTime:
        return n == 13 && c[12] == 'Z' && isDigits(c, 12) ? nullptr : "UTCTime not as YYMMDDHHMMSSZ";
    case GeneralizedTime:
        return isDerGeneralizedTime(c, n) ? nullptr : "GeneralizedTime not in its DER form";
    default:
        return nullptr;
    }
}

// One element's full encoding, from its tag to the end of its content; SET OF ordering compares
// these ranges.
struct Span {
    const unsigned char *begin;
    const unsigned char *end;
    Header header;
};

// X.690 11.6: compared as octet strings, the shorter padded with zeros.
bool inSetOfOrder(const Span &a, const Span &b)
{
    const unsigned char *p = a.begin;
    const unsigned char *q = b.begin;
    for (; p < a.end && q < b.end; ++p, ++q) {
        if (*p != *q)
            return *p < *q;
    }
    // When b is the longer one, its remaining octets cannot be below the padding, so only a's tail
    // matters. Equal encodings count as ordered, so duplicates are allowed in a SET OF.
    for (; p < a.end; ++p) {
        if (*p != 0)
            return false;
    }
    return true;
}

class Walker
{
public:
    Walker(const unsigned char *begin, const DerRules &rules) : m_begin(begin), m_rules(rules) {}

    QString fault() const { return m_fault; }

    // Checks one element and moves p past it, which is how run steps to the next. header is handed
    // back so that run can compare tags.
    bool element(const unsigned char *&p, const unsigned char *end, int depth, Header &header)
    {
        const unsigned char *start = p;
        if (depth > kMaxDepth)
            return fail(p, "nesting too deep");
        if (const char *headerFault = readHeader(p, end, true, header))
            return fail(p, headerFault);
        p = header.content + header.length;
        // A tag outside the universal class hides the type, so a primitive value is accepted as it
        // is, and constructed content is walked without any ordering rule.
        if (header.tagClass != Universal)
            return !header.constructed || run(header.content, p, depth + 1, false);
        if (header.number == EndOfContents)
            return fail(start, "end-of-contents outside an indefinite length");
        if (header.constructed != isConstructedOnly(header.number))
            return fail(start, header.constructed ? "constructed encoding of a primitive type"
                                                  : "primitive SEQUENCE or SET");
        if (header.constructed)
            return run(header.content, p, depth + 1, header.number == Set);
        if (m_rules.canonicalValues) {
            if (const char *value = valueFault(header))
                return fail(start, value);
        }
        // The lenient test decides only whether to look inside; the content itself is then held to
        // the strict rules.
        if (m_rules.intoOctetStrings && header.number == OctetString && readsAsAsn1(header.content, p))
            return run(header.content, p, depth + 1, false);
        return true;
    }

private:
    bool run(const unsigned char *p, const unsigned char *end, int depth, bool isSet)
    {
        std::vector<Span> spans;
        while (p < end) {
            Span span{p, nullptr, Header()};
            if (!element(p, end, depth, span.header))
                return false;
            span.end = p;
            spans.push_back(span);
        }
        return !isSet || !m_rules.sortedSets || setInOrder(spans);
    }

    bool setInOrder(const std::vector<Span> &spans)
    {
        // The encoding does not tell SET from SET OF, so equal tags throughout are taken as SET OF
        // and sorted by encoding. Mixed tags are taken as SET, where class and then number must
        // rise strictly and a repeated tag is a fault.
        bool setOf = true;
        for (const Span &span : spans) {
            setOf = setOf && span.header.tagClass == spans[0].header.tagClass
                && span.header.number == spans[0].header.number;
        }
        for (std::size_t i = 1; i < spans.size(); ++i) {
            const Header &a = spans[i - 1].header;
            const Header &b = spans[i].header;
            if (setOf && !inSetOfOrder(spans[i - 1], spans[i]))
                return fail(spans[i].begin, "SET OF not in ascending order");
            if (!setOf && (a.tagClass > b.tagClass || (a.tagClass == b.tagClass && a.number >= b.number)))
                return fail(spans[i].begin, "SET not in ascending tag order");
        }
        return true;
    }

    // Returns false so callers can return it directly. Each false ends the walk all the way up, so
    // the first fault is the one kept.
    bool fail(const unsigned char *at, const char *rule)
    {
        m_fault = QStringLiteral("%1 at offset %2").arg(QLatin1String(rule)).arg(at - m_begin);
        return false;
    }

    const unsigned char *m_begin;
    DerRules m_rules;
    QString m_fault;
};

} // namespace

QString derViolation(const QByteArray &bytes, const DerRules &rules)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const unsigned char *end = p + bytes.size();
    Walker walker(p, rules);
    Header header;
    if (!walker.element(p, end, 0, header))
        return walker.fault();
    // element left p after the outermost element. With 10 bytes and 2 left over, the offset is 10
    // - 2 = 8.
    return p == end ? QString() : QStringLiteral("bytes after the element at offset %1").arg(bytes.size() - (end - p));
}
