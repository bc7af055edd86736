/*
 * Times a whole in-memory change by passing the library a callback that runs as each step finishes
 * and charges the time since the previous call to that step.
 */
#include "phases.h"

#include <keymantle/private/reprotect_p.h>

#include <chrono>

namespace benchfiles {

bool timePhases(const QByteArray &der, const QString &current, const QString &next, Phases &out)
{
    using Clock = std::chrono::steady_clock;
    using keymantle::ReprotectStep;
    Clock::time_point last = Clock::now();
    // In the order of the steps.
    double Phases::*const fields[] = {&Phases::read,   &Phases::open,   &Phases::write,
                                      &Phases::reread, &Phases::reopen, &Phases::compare};
    const auto stepDone = [&](ReprotectStep step) {
        const Clock::time_point now = Clock::now();
        // The step's value is the index, so the table must follow the enumeration's order.
        out.*fields[int(step)] = std::chrono::duration<double>(now - last).count();
        last = now;
    };
    QByteArray output;
    return keymantle::reprotect(der, current, next, output, stepDone).isOk();
}

} // namespace benchfiles
