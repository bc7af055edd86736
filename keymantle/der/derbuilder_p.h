#ifndef KEYMANTLE_DERBUILDER_P_H
#define KEYMANTLE_DERBUILDER_P_H

#include <cstdint>
#include <vector>

#include <QByteArray>

#include <openssl/asn1.h>

#include <keymantle/private/secretbytes_p.h>

namespace keymantle {

// The identifier and length octets of one definite-length element (X.690 8.1.2,
// 8.1.3), in their shortest form; false when the length is beyond what this
// library ever writes.
bool appendDerHeader(SecretBytes &out, bool constructed, std::size_t length, int tag,
                     int tagClass = V_ASN1_UNIVERSAL);

// Writes DER top-down, in the order of the ASN.1: an element is opened, its
// content written, and its length filled in when it is closed, the content
// moved if the length needs other octets than were kept for it. Saved
// encodings are appended as they are; before a large one goes in, the open
// elements keep room for the lengths it makes, so that it moves no more.
class DerBuilder
{
public:
    // Appends to `out`, which must outlive the builder.
    explicit DerBuilder(SecretBytes &out) : m_out(out) {}

    void open(int tag, int tagClass = V_ASN1_UNIVERSAL, bool constructed = true);
    void openSequence() { open(V_ASN1_SEQUENCE); }
    void openSet() { open(V_ASN1_SET); }
    void openExplicit(int number) { open(number, V_ASN1_CONTEXT_SPECIFIC); }
    void openOctetString() { open(V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, false); }
    void close();

    void append(const unsigned char *bytes, std::size_t size);
    void append(const SecretBytes &bytes) { append(bytes.data(), bytes.size()); }
    void append(const QByteArray &bytes);
    void appendZeros(std::size_t count);
    // A primitive element holding `content`.
    void primitive(int tag, int tagClass, const QByteArray &content);
    void octetString(const QByteArray &content) { primitive(V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, content); }
    void integer(int64_t value);

    // The content written so far into the innermost open element; it moves
    // when more is written or an element closes.
    const unsigned char *openContent() const;
    std::size_t openContentSize() const;
    // True when every element was closed and every length could be written.
    bool finish() const { return !m_failed && m_open.empty(); }

private:
    struct Open {
        std::size_t lengthAt; // where its length octets begin
        std::size_t room;     // how many octets they have now
    };
    void makeRoomFor(std::size_t size);
    void moveContent(Open &element, std::size_t room);

    SecretBytes &m_out;
    std::vector<Open> m_open;
    bool m_failed = false;
};

} // namespace keymantle

#endif
