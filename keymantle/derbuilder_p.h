#ifndef KEYMANTLE_DERBUILDER_P_H
#define KEYMANTLE_DERBUILDER_P_H

#include <cstdint>
#include <vector>

#include <QByteArray>

#include <openssl/asn1.h>

#include "secretbytes_p.h"

namespace keymantle {

// The identifier and length octets of one definite-length element (X.690 8.1.2,
// 8.1.3), in their shortest form; false when the length is beyond what this
// library ever writes.
bool appendDerHeader(SecretBytes &out, bool constructed, std::size_t length, int tag,
                     int tagClass = V_ASN1_UNIVERSAL);

// Writes DER top-down, in the order of the ASN.1: an element is opened, its
// content written, and its length filled in when it is closed. Until then the
// length takes one octet; a longer one moves the content up when it closes.
// Saved encodings are appended as they are.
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

    void append(const unsigned char *bytes, std::size_t size) { m_out.append(bytes, size); }
    void append(const SecretBytes &bytes) { m_out.append(bytes); }
    void append(const QByteArray &bytes);
    void appendZeros(std::size_t count);
    // A primitive element holding `content`.
    void primitive(int tag, int tagClass, const QByteArray &content);
    void octetString(const QByteArray &content) { primitive(V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, content); }
    void integer(int64_t value);

    std::size_t size() const { return m_out.size(); }
    // What was written from `offset` on; moves when an element around it closes.
    const unsigned char *from(std::size_t offset) const { return m_out.data() + offset; }
    // True when every element was closed and every length could be written.
    bool finish() const { return !m_failed && m_open.empty(); }

private:
    SecretBytes &m_out;
    std::vector<std::size_t> m_open; // where each open element's length octet is
    bool m_failed = false;
};

} // namespace keymantle

#endif
