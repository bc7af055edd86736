#ifndef ORVEK_BENCH_PHASES_H
#define ORVEK_BENCH_PHASES_H

#include <QByteArray>
#include <QString>

namespace benchfiles {

// The steps of an in-memory change, as the library takes them, timed apart.
struct Phases
{
    double read = 0;     // parsing the file's outer structure
    double open = 0;     // MAC, decryption and the safes inside; the derivations run here
    double write = 0;    // encrypting and encoding under the new password
    double reread = 0;   // parsing what was written
    double reopen = 0;   // opening it again with the keys just derived
    double compare = 0;  // holding it against the original
};

// Seconds of each step of a change of `der` from `current` to `next`; false
// if the change fails.
bool timePhases(const QByteArray &der, const QString &current, const QString &next, Phases &out);

} // namespace benchfiles

#endif
