#ifndef KEYMANTLE_PKCS12WRITER_H
#define KEYMANTLE_PKCS12WRITER_H

#include <QByteArray>
#include <QString>

#include "derivationcache.h"
#include "pkcs12model.h"
#include "status.h"

namespace keymantle {

// Encodes an opened model as DER under a new password: every element keeps
// its scheme with fresh salt and IV, every other byte is the original's.
// Every key derived is left in `cache`.
Status writePkcs12(Pkcs12Model &model, const QString &newPassword, QByteArray &out, DerivationCache &cache);

} // namespace keymantle

#endif
