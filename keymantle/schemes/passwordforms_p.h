#ifndef KEYMANTLE_PASSWORDFORMS_P_H
#define KEYMANTLE_PASSWORDFORMS_P_H

#include <vector>

#include <QString>

#include <keymantle/private/secretbytes_p.h>

namespace keymantle {

// The ways writers have turned a typed password into bytes. The standard
// form comes first in every list; the others are tried only after it fails.
enum class PasswordForm {
    Standard,  // BMPString of the UTF-16 text plus terminator, or UTF-8 bytes
    Absent,    // no password at all: zero bytes, no terminator
    ByteWise,  // each UTF-8 byte taken as one BMP character (older OpenSSL)
    Latin1,    // ISO-8859-1 bytes, for raw-byte schemes
};

// How a scheme wants its password: as an RFC 7292 BMPString or as raw bytes.
enum class PasswordEncoding { Bmp, Raw };

std::vector<PasswordForm> passwordForms(const QString &password, PasswordEncoding encoding);

// Returns false when the form does not apply to this password.
bool encodePassword(const QString &password, PasswordEncoding encoding, PasswordForm form,
                    SecretBytes &out);

} // namespace keymantle

#endif
