#ifndef KEYMANTLE_DERCURSOR_P_H
#define KEYMANTLE_DERCURSOR_P_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include <openssl/asn1.h>

namespace keymantle {

// Tags as one number: the identifier octet's class and constructed bits
// above the tag number, in the manner of X.690 8.1.2.
constexpr unsigned kDerConstructed = 0x20u << 24;
constexpr unsigned kDerContextSpecific = 0x80u << 24;
constexpr unsigned kDerInteger = V_ASN1_INTEGER;
constexpr unsigned kDerOctetString = V_ASN1_OCTET_STRING;
constexpr unsigned kDerOid = V_ASN1_OBJECT;
constexpr unsigned kDerSequence = kDerConstructed | V_ASN1_SEQUENCE;
constexpr unsigned kDerSet = kDerConstructed | V_ASN1_SET;
constexpr unsigned derContextTag(unsigned number, bool constructed)
{
    return kDerContextSpecific | (constructed ? kDerConstructed : 0u) | number;
}

// A view of DER bytes read from the front, one element at a time. Every read
// refuses what DER forbids (indefinite or non-minimal lengths, constructed
// strings), so a layer that allows BER converts it once and reads the copy.
class DerCursor
{
public:
    DerCursor() = default;
    DerCursor(const unsigned char *data, std::size_t size) : m_data(data), m_size(size) {}

    const unsigned char *data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Not a copy: the bytes must outlive what holds the result.
    QByteArray view() const;

    // The next element, which must carry `tag`: `content` views what it holds.
    bool getAsn1(unsigned tag, DerCursor *content);
    // The same, but `element` views the whole element, header included.
    bool getAsn1Element(unsigned tag, DerCursor *element);
    // The next element whatever its tag.
    bool getAnyAsn1Element(DerCursor *element, unsigned *tag, std::size_t *headerSize);
    // Reads the next element only when it carries `tag`.
    bool getOptionalAsn1(unsigned tag, DerCursor *content, bool *present);
    bool peekTag(unsigned tag) const;
    // An INTEGER that fits 64 bits.
    bool getInt64(int64_t *value);

private:
    bool next(unsigned *tag, std::size_t *headerSize, DerCursor *element);

    const unsigned char *m_data = nullptr;
    std::size_t m_size = 0;
};

// An OBJECT IDENTIFIER's content octets compared with the expected ones.
template <std::size_t N>
bool isOid(const DerCursor &content, const unsigned char (&expected)[N])
{
    return content.size() == N && std::equal(expected, expected + N, content.data());
}

// The next OBJECT IDENTIFIER, well formed (X.690 8.19): its whole element and its content.
bool getOid(DerCursor &cursor, DerCursor *oidElement, DerCursor *content);
// [0] EXPLICIT holding exactly one element, whose whole encoding `value` views.
bool getExplicitValue(DerCursor &cursor, DerCursor *value, unsigned *tag, std::size_t *headerSize);
// A context-specific [number], primitive or constructed, skipped when it comes next.
void skipContextTag(DerCursor &cursor, unsigned number);
// What an element holds, past its header.
DerCursor contentOf(const DerCursor &element, std::size_t headerSize);
bool allZero(const DerCursor &bytes);

} // namespace keymantle

#endif
