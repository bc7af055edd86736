#include "phases.h"

#include <keyderivation_p.h>
#include <derivationpool_p.h>
#include <pkcs12model_p.h>
#include <newkeys_p.h>
#include <pkcs12opener_p.h>
#include <pkcs12reader_p.h>
#include <pkcs12writer_p.h>

#include <chrono>

namespace benchfiles {

namespace {

using Clock = std::chrono::steady_clock;

template<class Step>
bool timed(double &seconds, Step step)
{
    const Clock::time_point start = Clock::now();
    const bool done = step();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return done;
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

} // namespace

// Kept in step with reprotect.cpp by hand.
bool timePhases(const QByteArray &der, const QString &current, const QString &next, Phases &out)
{
    using namespace keymantle;
    Pkcs12Model original;
    if (!timed(out.read, [&]() { return readPkcs12(bytes(der), std::size_t(der.size()), original).isOk(); }))
        return false;
    DerivationCache derived;
    NewKeys newKeys(next, derived);
    DerivationPool pool;
    if (!timed(out.open, [&]() {
            return openPkcs12(original, current, OpenMode::AnyPasswordForm, pool, nullptr, &newKeys).isOk();
        }))
        return false;
    QByteArray rewritten;
    if (!timed(out.write, [&]() { return writePkcs12(original, newKeys, pool, rewritten).isOk(); }))
        return false;
    Pkcs12Model check;
    return timed(out.reread,
                 [&]() { return readPkcs12(bytes(rewritten), std::size_t(rewritten.size()), check).isOk(); })
        && timed(out.reopen,
                 [&]() { return openPkcs12(check, next, OpenMode::StandardFormOnly, pool, &derived).isOk(); })
        && timed(out.compare, [&]() { return sameContents(original, check); });
}

} // namespace benchfiles
