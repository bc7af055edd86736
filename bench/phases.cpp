#include "phases.h"

#include <reprotect_p.h>

#include <chrono>

namespace benchfiles {

bool timePhases(const QByteArray &der, const QString &current, const QString &next, Phases &out)
{
    using Clock = std::chrono::steady_clock;
    using keymantle::ReprotectStep;
    Clock::time_point last = Clock::now();
    const auto stepDone = [&](ReprotectStep step) {
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - last).count();
        last = now;
        switch (step) {
        case ReprotectStep::Read:
            out.read = seconds;
            break;
        case ReprotectStep::Open:
            out.open = seconds;
            break;
        case ReprotectStep::Write:
            out.write = seconds;
            break;
        case ReprotectStep::Reread:
            out.reread = seconds;
            break;
        case ReprotectStep::Reopen:
            out.reopen = seconds;
            break;
        case ReprotectStep::Compare:
            out.compare = seconds;
            break;
        }
    };
    QByteArray output;
    return keymantle::reprotect(der, current, next, output, stepDone).isOk();
}

} // namespace benchfiles
