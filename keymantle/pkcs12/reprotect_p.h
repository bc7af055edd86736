#ifndef KEYMANTLE_REPROTECT_P_H
#define KEYMANTLE_REPROTECT_P_H

#include <functional>

#include <QByteArray>
#include <QString>

#include <keymantle/private/status_p.h>

namespace keymantle {

// The steps of a change in memory, in the order they run.
enum class ReprotectStep {
    Read,    // the file's outer structure
    Open,    // MAC, decryption and the safes inside; the derivations run here
    Write,   // encrypting and encoding under the new password
    Reread,  // parsing what was written
    Reopen,  // opening it again with the keys just derived
    Compare, // holding it against the original
};

// Rebuilds a PKCS#12 file in memory under a new password, keeping every bag,
// attribute, algorithm and parameter, and checks the result before returning it.
// On failure output is left empty. `stepDone`, when set, hears of each step as
// it ends well (the benchmarks time them).
Status reprotect(const QByteArray &input, const QString &currentPassword, const QString &newPassword,
                 QByteArray &output, const std::function<void(ReprotectStep)> &stepDone = {});

} // namespace keymantle

#endif
