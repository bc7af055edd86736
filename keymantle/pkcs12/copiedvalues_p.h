#ifndef KEYMANTLE_COPIEDVALUES_P_H
#define KEYMANTLE_COPIEDVALUES_P_H

#include <cstddef>

namespace keymantle {

enum class CopiedValue { Clean, NotDer, HoldsPasswordEncryption };

// One element the library would copy as it is, walked once: whether it is
// DER throughout, and whether it holds anything that a password opens: a
// password-based encryption identifier (PKCS#5 or PKCS#12 PBE, RFC 8018
// appendix A, RFC 7292 appendix C) in any BER form, at any depth, inside
// strings, or in PEM or base64 text (RFC 7468, RFC 1421's Proc-Type:
// 4,ENCRYPTED) that a reader would decode; that search only when `search`.
CopiedValue inspectCopiedValue(const unsigned char *data, std::size_t size, bool search = true);

} // namespace keymantle

#endif
