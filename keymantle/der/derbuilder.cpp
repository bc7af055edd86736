#include <keymantle/private/derbuilder_p.h>

#include <climits>
#include <cstring>

namespace keymantle {

namespace {

// The same bound the readers put on an element's length.
constexpr std::size_t kLongestLength = std::size_t(INT_MAX / 2);
// Appending this much or more first makes room for the lengths it will need.
constexpr std::size_t kRoomAhead = 4096;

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
    for (std::size_t i = 0; i < longOctets; ++i)
        at[longOctets - i] = static_cast<unsigned char>(length >> (8 * i));
}

} // namespace

bool appendDerHeader(SecretBytes &out, bool constructed, std::size_t length, int tag, int tagClass)
{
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
    if (tag < 0)
        m_failed = true;
    appendIdentifier(m_out, constructed, tag < 0 ? 0 : tag, tagClass);
    m_open.push_back({m_out.size(), 1});
    m_out.appendByte(0);
}

// Gives the element's length octets `room` octets, more than they have,
// moving its content up. Room is only ever kept for what is already there
// and about to come, so it never has to shrink.
void DerBuilder::moveContent(Open &element, std::size_t room)
{
    const std::size_t from = element.lengthAt + element.room;
    const std::size_t grown = room - element.room;
    const std::size_t size = m_out.size() - from;
    appendZeros(grown);
    std::memmove(m_out.data() + from + grown, m_out.data() + from, size);
    for (Open *inner = &element + 1; inner <= &m_open.back(); ++inner)
        inner->lengthAt += grown;
    element.room = room;
}

void DerBuilder::makeRoomFor(std::size_t size)
{
    // Innermost first, so that the lengths around take its growth in.
    for (std::size_t i = m_open.size(); i-- > 0;) {
        Open &element = m_open[i];
        const std::size_t atLeast = m_out.size() - element.lengthAt - element.room + size;
        const std::size_t room = 1 + longFormOctets(atLeast);
        if (room > element.room)
            moveContent(element, room);
    }
}

void DerBuilder::close()
{
    if (m_open.empty()) {
        m_failed = true;
        return;
    }
    Open &element = m_open.back();
    const std::size_t length = m_out.size() - element.lengthAt - element.room;
    if (length > kLongestLength) {
        m_failed = true;
        m_open.pop_back();
        return;
    }
    const std::size_t longOctets = longFormOctets(length);
    if (1 + longOctets > element.room)
        moveContent(element, 1 + longOctets);
    writeLength(m_out.data() + element.lengthAt, length, longOctets);
    m_open.pop_back();
}

const unsigned char *DerBuilder::openContent() const
{
    return m_open.empty() ? m_out.data() : m_out.data() + m_open.back().lengthAt + m_open.back().room;
}

std::size_t DerBuilder::openContentSize() const
{
    return std::size_t(m_out.data() + m_out.size() - openContent());
}

void DerBuilder::append(const unsigned char *bytes, std::size_t size)
{
    // Small pieces never reach another length form by much; large ones are what moving would cost.
    if (size >= kRoomAhead)
        makeRoomFor(size);
    m_out.append(bytes, size);
}

void DerBuilder::append(const QByteArray &bytes)
{
    append(reinterpret_cast<const unsigned char *>(bytes.constData()), std::size_t(bytes.size()));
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
    while (first < 7
           && ((octets[first] == 0x00 && !(octets[first + 1] & 0x80))
               || (octets[first] == 0xFF && (octets[first + 1] & 0x80))))
        ++first;
    open(V_ASN1_INTEGER, V_ASN1_UNIVERSAL, false);
    append(octets + first, count - first);
    close();
}

} // namespace keymantle
