#ifndef KEYMANTLE_COPIEDVALUES_P_H
#define KEYMANTLE_COPIEDVALUES_P_H

#include <cstddef>

namespace keymantle {

// Whether bytes the library would copy as they are hold anything that a
// password opens: a password-based encryption identifier (PKCS#5 or PKCS#12
// PBE, RFC 8018 appendix A, RFC 7292 appendix C) in any BER form, at any
// depth, inside strings, or in PEM or base64 text (RFC 7468, RFC 1421's
// Proc-Type: 4,ENCRYPTED) that a reader would decode.
bool holdsPasswordEncryption(const unsigned char *data, std::size_t size);

} // namespace keymantle

#endif
