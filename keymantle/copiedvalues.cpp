#include "copiedvalues_p.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <openssl/evp.h>

#include "derencoding_p.h"
#include "keystorelimits_p.h"
#include "secretbytes_p.h"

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
    static const unsigned char pkcs5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05};
    static const unsigned char pkcs12Pbe[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};
    return std::search(begin, end, std::begin(pkcs5), std::end(pkcs5)) != end
        || std::search(begin, end, std::begin(pkcs12Pbe), std::end(pkcs12Pbe)) != end;
}

bool containsText(const unsigned char *begin, const unsigned char *end, const char *text)
{
    const std::size_t length = std::strlen(text);
    return std::search(begin, end, text, text + length) != end;
}

bool isBase64Character(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
        || c == '=';
}

bool search(const unsigned char *data, std::size_t size, int layer);

// Decodes one run of base64 characters (line breaks dropped) from each of
// the four places a quantum may start, since text before it may have joined it.
bool base64Hides(const SecretBytes &run, int layer)
{
    for (std::size_t offset = 0; offset < 4 && run.size() - offset >= kMinBase64Run; ++offset) {
        const std::size_t length = (run.size() - offset) / 4 * 4;
        SecretBytes decoded(length / 4 * 3);
        const int written = EVP_DecodeBlock(decoded.data(), run.data() + offset, int(length));
        if (written > 0 && search(decoded.data(), std::size_t(written), layer + 1))
            return true;
    }
    return false;
}

// Text as a reader of PEM would take it: an ENCRYPTED label or header, or
// base64 that decodes to something password-encrypted.
bool textHides(const unsigned char *begin, const unsigned char *end, int layer)
{
    const unsigned char *label = begin;
    static const char pemBegin[] = "-----BEGIN ";
    while ((label = std::search(label, end, pemBegin, pemBegin + sizeof pemBegin - 1)) != end) {
        const unsigned char *lineEnd = std::find(label, end, '\n');
        if (containsText(label, lineEnd, "ENCRYPTED"))
            return true;
        label = lineEnd;
    }
    if (containsText(begin, end, "Proc-Type:") && containsText(begin, end, "ENCRYPTED"))
        return true;
    for (const unsigned char *cursor = begin; cursor != end;) {
        const unsigned char *runEnd = cursor;
        std::size_t characters = 0;
        for (; runEnd != end && (isBase64Character(*runEnd) || *runEnd == '\n' || *runEnd == '\r'); ++runEnd)
            characters += isBase64Character(*runEnd) ? 1 : 0;
        if (characters >= kMinBase64Run) {
            SecretBytes run;
            run.reserve(characters);
            for (const unsigned char *c = cursor; c != runEnd; ++c) {
                if (isBase64Character(*c))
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
SecretBytes narrowed(const unsigned char *data, std::size_t size, std::size_t width)
{
    SecretBytes text;
    text.reserve(size / width);
    for (std::size_t i = 0; i + width <= size; i += width) {
        bool ascii = true;
        for (std::size_t j = 0; j + 1 < width; ++j)
            ascii = ascii && data[i + j] == 0;
        text.appendByte(ascii ? data[i + width - 1] : 0);
    }
    return text;
}

bool isUniversalString(unsigned tag)
{
    switch (tag) {
    case V_ASN1_OCTET_STRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_BMPSTRING:
        return true;
    default:
        return false;
    }
}

// A primitive value: strings, and values under tags of their own, which may
// be strings under an implicit tag; numbers and identifiers hold nothing more.
bool primitiveHides(unsigned tag, const DerCursor &content, int layer)
{
    if (tag == V_ASN1_BMPSTRING || tag == V_ASN1_UNIVERSALSTRING) {
        const SecretBytes text = narrowed(content.data(), content.size(), tag == V_ASN1_BMPSTRING ? 2 : 4);
        return textHides(text.data(), text.data() + text.size(), layer);
    }
    if (tag == V_ASN1_BIT_STRING)
        return content.size() > 1 && search(content.data() + 1, content.size() - 1, layer + 1);
    if ((tag >> 24) == V_ASN1_UNIVERSAL && !isUniversalString(tag))
        return false;
    return search(content.data(), content.size(), layer + 1);
}

// Every primitive value of a DER element, looked into as bytes of its own.
bool elementsHide(DerCursor elements, int layer, int depth)
{
    while (!elements.empty()) {
        DerCursor element;
        unsigned tag = 0;
        std::size_t headerSize = 0;
        if (depth > kMaxAsn1Depth || !elements.getAnyAsn1Element(&element, &tag, &headerSize))
            return false;
        const DerCursor content(element.data() + headerSize, element.size() - headerSize);
        if ((tag & kDerConstructed) ? elementsHide(content, layer, depth + 1) : primitiveHides(tag, content, layer))
            return true;
    }
    return false;
}

bool search(const unsigned char *data, std::size_t size, int layer)
{
    if (size == 0)
        return false;
    if (holdsPbeIdentifier(data, data + size))
        return true;
    if (layer > kMaxLayers)
        return false;
    if (isDerElement(data, size))
        return elementsHide(DerCursor(data, size), layer, 0);
    // BER as a reader would decode it: chunks joined, so nothing hides across them.
    SecretBytes der;
    std::size_t used = 0;
    if (normalizeFirstToDer(data, size, der, used) && used == size)
        return elementsHide(DerCursor(der.data(), der.size()), layer, 0);
    return textHides(data, data + size, layer);
}

} // namespace

bool holdsPasswordEncryption(const unsigned char *data, std::size_t size)
{
    return search(data, size, 0);
}

} // namespace keymantle
