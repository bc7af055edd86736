#ifndef KEYMANTLE_SCHEMEFIELDS_P_H
#define KEYMANTLE_SCHEMEFIELDS_P_H

#include <QByteArray>

#include <openssl/asn1.h>

#include <keymantle/private/dercursor_p.h>
#include <keymantle/private/derencoding_p.h>
#include <keymantle/private/opensslptr_p.h>
#include <keymantle/private/secretbytes_p.h>
#include <keymantle/private/status_p.h>

namespace keymantle {

// Fields the encryption and MAC schemes read alike, as views into the DER of
// their AlgorithmIdentifier, and the places in it that a new copy rewrites.

// One element as the cursor read it: its whole encoding, its tag, and what it holds.
struct DerField {
    DerCursor element;
    DerCursor content;
    unsigned tag = 0;
};
// The next element of `cursor`, whatever its tag.
bool readField(DerCursor &cursor, DerField &out);
// Up to `maximum` elements filling `content`; false if it holds more.
bool readFields(DerCursor content, DerField *fields, int maximum, int &count);

// A copy of the content octets.
QByteArray octets(const DerCursor &content);

// Where a salt's or IV's content octets lie in an encoding.
struct DerRange {
    std::size_t offset = 0;
    std::size_t size = 0;
};
DerRange rangeOf(const DerCursor &content, const unsigned char *base);

// Iteration count within (0, kMaxIterations], else the status to report.
Status checkIterations(int64_t count, long &iterations);
Status checkIterations(const DerField &integer, long &iterations);

// An INTEGER as OpenSSL takes it: primitive, minimal two's complement; read within int64.
bool isInteger(const DerField &field);
bool readInteger(const DerField &field, int64_t &value);
// Whether OpenSSL would take the element as a value of type ANY.
bool isValidAny(const DerField &field);

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
struct AlgorithmView {
    Asn1ObjectPtr algorithm; // for lookups and sentences
    DerField parameters;
    bool hasParameters = false;
};
// `element`: the whole AlgorithmIdentifier, and nothing after it.
bool readAlgorithm(DerCursor element, AlgorithmView &out);
// The parameters' children when they are a SEQUENCE of `count` elements exactly.
bool sequenceOf(const AlgorithmView &algorithm, DerField *children, int count);
// Parameters that are two AlgorithmIdentifiers, as PBES2-params and PBMAC1-params:
// SEQUENCE { keyDerivationFunc AlgorithmIdentifier, AlgorithmIdentifier }.
bool readAlgorithmPair(const AlgorithmView &algorithm, AlgorithmView &keyDerivation, AlgorithmView &second);

// PBKDF2-params ::= SEQUENCE { salt CHOICE { specified OCTET STRING, otherSource AlgorithmIdentifier },
//     iterationCount INTEGER, keyLength INTEGER OPTIONAL, prf AlgorithmIdentifier DEFAULT hmacWithSHA1 }
// (RFC 8018 A.2), with an explicit salt.
struct Pbkdf2Fields {
    DerField salt;
    DerField iterations;
    DerField keyLength;
    bool hasKeyLength = false;
    AlgorithmView prf;
    bool hasPrf = false;
};
Status readPbkdf2Parameters(const AlgorithmView &keyDerivation, Pbkdf2Fields &out);
// The PRF's digest, HMAC-SHA1 when the parameters leave it out.
Status pbkdf2PrfDigest(const Pbkdf2Fields &parameters, SharedDigest &digest);

// The usual length of a fresh salt where a file left its salt empty.
constexpr int kFreshPkcs12Salt = 8;
constexpr int kFreshPbkdf2Salt = 16;

// Writes `content` over the bytes at `range`, when it is as long.
void writeAt(SecretBytes &der, const DerRange &range, const QByteArray &content);
// Writes `salt` over the content octets of the salt at `range`: in place when
// it is as long, else with the lengths around it made to fit. `range`, and
// `later` (a range after the salt), then say where they lie.
bool replaceSalt(SecretBytes &der, DerRange &range, const QByteArray &salt, DerRange *later = nullptr);
// True when both encodings are equal once the ranges of `b` are set aside.
bool equalOutside(const SecretBytes &a, const SecretBytes &b, const DerRange &first, const DerRange &second);
// True when `b` is `a` with another salt, of b's length, and another IV.
bool sameButSaltAndIv(const SecretBytes &a, const DerRange &aSalt, const SecretBytes &b, const DerRange &bSalt,
                      const DerRange &bIv);

} // namespace keymantle

#endif
