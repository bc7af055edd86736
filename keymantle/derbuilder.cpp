/*
 * Writes DER into a SecretBytes, either behind a header whose length is known beforehand or by
 * opening an element, writing its content and closing it. open() leaves a one-octet length and
 * stacks its offset in m_open; close() takes the innermost offset, measures what follows it and
 * fills the length in. Errors do not stop the writing but set m_failed, so the output counts only
 * once finish() has returned true.
 */
#include "derbuilder_p.h"

#include <climits>
#include <cstring>

namespace keymantle {

namespace {

// The same bound the readers put on an element's length.
constexpr std::size_t kLongestLength = std::size_t(INT_MAX / 2);

// X.690 8.1.2: tag numbers from 31 up take base-128 octets after the first.
void appendIdentifier(SecretBytes &out, bool constructed, int tag, int tagClass)
{
    const unsigned char first = static_cast<unsigned char>(tagClass & 0xC0) | (constructed ? 0x20 : 0x00);
    if (tag < 31) {
        out.appendByte(first | static_cast<unsigned char>(tag));
        return;
    }
    out.appendByte(first | 0x1F);
    unsigned char digits[5];
    std::size_t count = 0;
    // Groups come out lowest first and are written in reverse, the top bit marking that more
    // follow: 201 gives 0x49 then 0x01, written as 81 49. Five groups hold any non-negative int.
    for (unsigned int rest = unsigned(tag); rest != 0 || count == 0; rest >>= 7)
        digits[count++] = static_cast<unsigned char>(rest & 0x7F);
    while (count > 1)
        out.appendByte(digits[--count] | 0x80);
    out.appendByte(digits[0]);
}

// X.690 8.1.3.5: the long form's octet count, 0 for the short form.
std::size_t longFormOctets(std::size_t length)
{
    std::size_t octets = 0;
    for (std::size_t rest = length; length >= 0x80 && rest != 0; rest >>= 8)
        ++octets;
    return octets;
}

void writeLength(unsigned char *at, std::size_t length, std::size_t longOctets)
{
    if (longOctets == 0) {
        at[0] = static_cast<unsigned char>(length);
        return;
    }
    at[0] = static_cast<unsigned char>(0x80 | longOctets);
    // Filled from the last octet back: 300 is 0x012C and becomes 82 01 2C.
    for (std::size_t i = 0; i < longOctets; ++i)
        at[longOctets - i] = static_cast<unsigned char>(length >> (8 * i));
}

} // namespace

bool appendDerHeader(SecretBytes &out, bool constructed, std::size_t length, int tag, int tagClass)
{
    // Checked before anything is written, so a refusal leaves out unchanged.
    if (length > kLongestLength || tag < 0)
        return false;
    appendIdentifier(out, constructed, tag, tagClass);
    unsigned char octets[1 + sizeof(std::size_t)];
    const std::size_t longOctets = longFormOctets(length);
    writeLength(octets, length, longOctets);
    out.append(octets, 1 + longOctets);
    return true;
}

void DerBuilder::open(int tag, int tagClass, bool constructed)
{
    // A header is still written for a bad tag, so that the matching close() finds its own entry in
    // m_open.
    if (tag < 0)
        m_failed = true;
    appendIdentifier(m_out, constructed, tag < 0 ? 0 : tag, tagClass);
    m_open.push_back(m_out.size());
    m_out.appendByte(0);
}

void DerBuilder::close()
{
    if (m_open.empty()) {
        m_failed = true;
        return;
    }
    const std::size_t lengthAt = m_open.back();
    m_open.pop_back();
    const std::size_t length = m_out.size() - lengthAt - 1;
    if (length > kLongestLength) {
        m_failed = true;
        return;
    }
    const std::size_t longOctets = longFormOctets(length);
    // For 200 content octets one zero is appended, the content moves up by one and the length
    // becomes 81 C8. The pointer is taken after appendZeros(), which may move the buffer. Offsets
    // still in m_open lie before this element and stay valid.
    if (longOctets > 0) {
        appendZeros(longOctets);
        unsigned char *content = m_out.data() + lengthAt + 1;
        std::memmove(content + longOctets, content, length);
    }
    writeLength(m_out.data() + lengthAt, length, longOctets);
}

void DerBuilder::append(const QByteArray &bytes)
{
    m_out.append(reinterpret_cast<const unsigned char *>(bytes.constData()), std::size_t(bytes.size()));
}

void DerBuilder::appendZeros(std::size_t count)
{
    static const unsigned char zeros[64] = {};
    for (std::size_t left = count; left > 0;) {
        const std::size_t step = left < sizeof zeros ? left : sizeof zeros;
        m_out.append(zeros, step);
        left -= step;
    }
}

void DerBuilder::primitive(int tag, int tagClass, const QByteArray &content)
{
    if (!appendDerHeader(m_out, false, std::size_t(content.size()), tag, tagClass))
        m_failed = true;
    else
        append(content);
}

// X.690 8.3: two's complement in the fewest octets.
void DerBuilder::integer(int64_t value)
{
    unsigned char octets[8];
    std::size_t count = 0;
    for (int shift = 56; shift >= 0; shift -= 8)
        octets[count++] = static_cast<unsigned char>(uint64_t(value) >> shift);
    std::size_t first = 0;
    // Drops leading octets that only repeat the sign, keeping at least one: 128 becomes 00 80,
    // -128 becomes 80 and 0 stays 00.
    while (first < 7
           && ((octets[first] == 0x00 && !(octets[first + 1] & 0x80))
               || (octets[first] == 0xFF && (octets[first + 1] & 0x80))))
        ++first;
    open(V_ASN1_INTEGER, V_ASN1_UNIVERSAL, false);
    append(octets + first, count - first);
    close();
}

} // namespace keymantle
