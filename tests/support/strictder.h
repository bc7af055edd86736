#ifndef TESTS_SUPPORT_STRICTDER_H
#define TESTS_SUPPORT_STRICTDER_H

#include <QByteArray>
#include <QString>

// A check of X.690's DER rules written from the standard, element by element,
// sharing no code with the library's own test for DER.

struct DerRules {
    // BOOLEAN, INTEGER, ENUMERATED, NULL, BIT STRING, OBJECT IDENTIFIER and
    // the two times in their one DER form.
    bool canonicalValues = true;
    // SET OF in ascending order of the encodings, SET in ascending tag order.
    bool sortedSets = true;
    // Inside an OCTET STRING whose contents read as ASN.1, BER allowed, too.
    bool intoOctetStrings = false;
};

// Empty when `bytes` are exactly one DER element under `rules`; else the
// first rule broken and the offset of the element that breaks it.
QString derViolation(const QByteArray &bytes, const DerRules &rules = DerRules());

#endif
