#include <keymantle/private/copiedvalues_p.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include <openssl/evp.h>

#include <keymantle/private/derencoding_p.h>
#include <keymantle/private/keystorelimits_p.h>
#include <keymantle/private/secretbytes_p.h>

namespace keymantle {

namespace {

// Strings inside strings, base64 inside base64: a few layers are as many as
// any reader would peel.
constexpr int kMaxLayers = 4;
// Shorter base64 cannot hold an identifier and what it protects.
constexpr std::size_t kMinBase64Run = 24;

// The content octets of 1.2.840.113549.1.5 and 1.2.840.113549.1.12.1: an
// OBJECT IDENTIFIER is always primitive, so these lie in one piece whatever
// its length octets look like.
bool holdsPbeIdentifier(const unsigned char *begin, const unsigned char *end)
{
    static const unsigned char rsadsi[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01};
    const unsigned char *cursor = begin;
    while (std::size_t(end - cursor) >= sizeof rsadsi + 1) {
        const void *found = std::memchr(cursor, rsadsi[0], std::size_t(end - cursor) - sizeof rsadsi);
        if (!found)
            return false;
        const unsigned char *start = static_cast<const unsigned char *>(found);
        const unsigned char *arc = start + sizeof rsadsi;
        if (std::equal(rsadsi, rsadsi + sizeof rsadsi, start)
            && (arc[0] == 0x05 || (arc[0] == 0x0C && arc + 1 < end && arc[1] == 0x01)))
            return true;
        cursor = start + 1;
    }
    return false;
}

const unsigned char *findText(const unsigned char *begin, const unsigned char *end, const char *text)
{
    const std::size_t length = std::strlen(text);
    for (const unsigned char *cursor = begin; std::size_t(end - cursor) >= length; ++cursor) {
        cursor = static_cast<const unsigned char *>(std::memchr(cursor, text[0], std::size_t(end - cursor) - length + 1));
        if (!cursor)
            return end;
        if (std::memcmp(cursor, text, length) == 0)
            return cursor;
    }
    return end;
}

bool containsText(const unsigned char *begin, const unsigned char *end, const char *text)
{
    return findText(begin, end, text) != end;
}

// 1 for the base64 alphabet (RFC 4648 4), 2 for the line breaks inside it.
struct Base64Classes {
    unsigned char of[256] = {};
    constexpr Base64Classes()
    {
        for (int c = 'A'; c <= 'Z'; ++c)
            of[c] = of[c + 'a' - 'A'] = 1;
        for (int c = '0'; c <= '9'; ++c)
            of[c] = 1;
        of[int('+')] = of[int('/')] = of[int('=')] = 1;
        of[int('\n')] = of[int('\r')] = 2;
    }
};
constexpr Base64Classes kBase64;

bool valueHides(const unsigned char *data, std::size_t size, int layer, bool fresh);

// Decodes one run of base64 characters (line breaks dropped) from each of
// the four places a quantum may start, since text before it may have joined it.
bool base64Hides(const SecretBytes &run, int layer)
{
    for (std::size_t offset = 0; offset < 4 && run.size() - offset >= kMinBase64Run; ++offset) {
        const std::size_t length = (run.size() - offset) / 4 * 4;
        SecretBytes decoded(length / 4 * 3);
        const int written = EVP_DecodeBlock(decoded.data(), run.data() + offset, int(length));
        if (written > 0 && valueHides(decoded.data(), std::size_t(written), layer + 1, true))
            return true;
    }
    return false;
}
// Text as a reader of PEM would take it: an ENCRYPTED label or header, or
// base64 that decodes to something password-encrypted.
bool textHides(const unsigned char *begin, const unsigned char *end, int layer)
{
    if (containsText(begin, end, "ENCRYPTED")) {
        for (const unsigned char *label = begin; (label = findText(label, end, "-----BEGIN ")) != end;) {
            const unsigned char *lineEnd = std::find(label, end, '\n');
            if (containsText(label, lineEnd, "ENCRYPTED"))
                return true;
            label = lineEnd;
        }
        if (containsText(begin, end, "Proc-Type:"))
            return true;
    }
    for (const unsigned char *cursor = begin; cursor != end;) {
        const unsigned char *runEnd = cursor;
        std::size_t characters = 0;
        for (; runEnd != end && kBase64.of[*runEnd]; ++runEnd)
            characters += kBase64.of[*runEnd] & 1;
        if (characters >= kMinBase64Run) {
            SecretBytes run;
            run.reserve(characters);
            for (const unsigned char *c = cursor; c != runEnd; ++c) {
                if (kBase64.of[*c] == 1)
                    run.appendByte(*c);
            }
            if (base64Hides(run, layer))
                return true;
        }
        cursor = runEnd == end ? end : runEnd + 1;
    }
    return false;
}

// The text of a BMPString or UniversalString, one byte a character where the
// character is ASCII, so that PEM in them reads as PEM.
bool wideTextHides(const unsigned char *data, std::size_t size, std::size_t width, int layer)
{
    unsigned char small[512];
    SecretBytes large;
    unsigned char *text = small;
    const std::size_t characters = size / width;
    if (characters > sizeof small) {
        large = SecretBytes(characters);
        text = large.data();
    }
    for (std::size_t i = 0; i < characters; ++i) {
        const unsigned char *character = data + i * width;
        const bool ascii = std::all_of(character, character + width - 1, [](unsigned char byte) { return byte == 0; });
        text[i] = ascii ? character[width - 1] : 0;
    }
    const bool hides = textHides(text, text + characters, layer);
    OPENSSL_cleanse(small, sizeof small);
    return hides;
}

// A primitive value: strings, and values under tags of their own, which may
// be strings under an implicit tag; numbers and identifiers hold nothing more.
bool primitiveHides(unsigned tag, const DerCursor &content, int layer)
{
    if (layer > kMaxLayers)
        return false;
    if (tag == V_ASN1_BMPSTRING || tag == V_ASN1_UNIVERSALSTRING)
        return wideTextHides(content.data(), content.size(), tag == V_ASN1_BMPSTRING ? 2 : 4, layer);
    if (tag == V_ASN1_BIT_STRING)
        return content.size() > 1 && valueHides(content.data() + 1, content.size() - 1, layer + 1, false);
    if ((tag >> 24) == V_ASN1_UNIVERSAL && !isUniversalStringType(int(tag)))
        return false;
    return valueHides(content.data(), content.size(), layer + 1, false);
}

bool isText(const unsigned char *data, std::size_t size)
{
    return std::all_of(data, data + size, [](unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t'; });
}

bool mayBeOneBerElement(const unsigned char *data, std::size_t size)
{
    TlvHeader header;
    return readTlvHeader(data, data + size, header) && header.constructed
        && (header.indefinite || header.headerSize + header.length == size);
}

enum class Scan { Clean, NotDer, Hides };

// Walks DER elements, all the bytes given, looking into every primitive value.
Scan scanDer(DerCursor elements, int layer, int depth)
{
    while (!elements.empty()) {
        DerCursor element;
        unsigned tag = 0;
        std::size_t headerSize = 0;
        if (depth > kMaxAsn1Depth || !elements.getAnyAsn1Element(&element, &tag, &headerSize))
            return Scan::NotDer;
        const DerCursor content(element.data() + headerSize, element.size() - headerSize);
        if (tag & kDerConstructed) {
            const Scan inner = scanDer(content, layer, depth + 1);
            if (inner != Scan::Clean)
                return inner;
        } else if (primitiveHides(tag, content, layer)) {
            return Scan::Hides;
        }
    }
    return Scan::Clean;
}

// Bytes a reader might decode further: text, DER or BER. `fresh` when they
// are no part of bytes already searched for the identifiers.
bool valueHides(const unsigned char *data, std::size_t size, int layer, bool fresh)
{
    if (size == 0)
        return false;
    if (fresh && holdsPbeIdentifier(data, data + size))
        return true;
    if (layer > kMaxLayers)
        return false;
    if (isText(data, size) && textHides(data, data + size, layer))
        return true;
    switch (scanDer(DerCursor(data, size), layer, 0)) {
    case Scan::Hides:
        return true;
    case Scan::Clean:
        return false;
    case Scan::NotDer:
        break;
    }
    // BER as a reader would decode it: chunks joined, so nothing hides across
    // them; tried only where the first element may fill the bytes.
    SecretBytes der;
    std::size_t used = 0;
    if (mayBeOneBerElement(data, size) && normalizeFirstToDer(data, size, der, used) && used == size)
        return valueHides(der.data(), der.size(), layer + 1, true);
    return !isText(data, size) && textHides(data, data + size, layer);
}

} // namespace

CopiedValue inspectCopiedValue(const unsigned char *data, std::size_t size, bool search)
{
    switch (scanDer(DerCursor(data, size), search ? 0 : kMaxLayers + 1, 0)) {
    case Scan::NotDer:
        return CopiedValue::NotDer;
    case Scan::Hides:
        return CopiedValue::HoldsPasswordEncryption;
    case Scan::Clean:
        break;
    }
    return search && holdsPbeIdentifier(data, data + size) ? CopiedValue::HoldsPasswordEncryption : CopiedValue::Clean;
}

} // namespace keymantle
