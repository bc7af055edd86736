#ifndef KEYMANTLE_PKCS12WRITER_P_H
#define KEYMANTLE_PKCS12WRITER_P_H

#include <QByteArray>
#include <QString>

#include <keymantle/private/derivationpool_p.h>
#include <keymantle/private/newkeys_p.h>
#include <keymantle/private/pkcs12model_p.h>
#include <keymantle/private/status_p.h>

namespace keymantle {

// Encodes an opened model as DER under the new password of `newKeys`: every
// element keeps its scheme with fresh salt and IV, every other byte is the
// original's. Elements not planned yet are planned, and every key waited for.
Status writePkcs12(Pkcs12Model &model, NewKeys &newKeys, DerivationPool &pool, QByteArray &out);

} // namespace keymantle

#endif
