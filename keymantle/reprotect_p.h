#ifndef KEYMANTLE_REPROTECT_P_H
#define KEYMANTLE_REPROTECT_P_H

#include <QByteArray>
#include <QString>

#include "status_p.h"

namespace keymantle {

// Rebuilds a PKCS#12 file in memory under a new password, keeping every bag,
// attribute, algorithm and parameter, and checks the result before returning it.
// On failure output is left empty.
Status reprotect(const QByteArray &input, const QString &currentPassword, const QString &newPassword,
                 QByteArray &output);

// The same, for callers that want the sentence: on failure returns false,
// leaves output empty and sets error to one Spanish sentence for the user
// (never containing a password).
bool reprotectPkcs12(const QByteArray &input, const QString &currentPassword,
                     const QString &newPassword, QByteArray &output, QString &error);

} // namespace keymantle

#endif
