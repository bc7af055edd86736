#include <keymantle/private/reprotect_p.h>

#include <climits>
#include <new>

#include <openssl/err.h>

#include <keymantle/private/derivationpool_p.h>
#include <keymantle/private/newkeys_p.h>
#include <keymantle/private/pkcs12model_p.h>
#include <keymantle/private/pkcs12opener_p.h>
#include <keymantle/private/pkcs12reader_p.h>
#include <keymantle/private/pkcs12writer_p.h>

namespace keymantle {

namespace {

// A NUL ends the password for C programs, and a lone surrogate has no UTF-8
// form: no program could open the file with what the user typed.
bool everyProgramCanType(const QString &password)
{
    for (int i = 0; i < password.size(); ++i) {
        const QChar c = password.at(i);
        if (c.isNull() || c.isLowSurrogate())
            return false;
        if (c.isHighSurrogate()) {
            if (i + 1 == password.size() || !password.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        }
    }
    return true;
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

Status reprotectChecked(const QByteArray &input, const QString &currentPassword, const QString &newPassword,
                        QByteArray &output, const std::function<void(ReprotectStep)> &stepDone)
{
    const auto done = [&stepDone](ReprotectStep step) {
        if (stepDone)
            stepDone(step);
    };
    if (input.isEmpty())
        return Status::damaged();
    if (!everyProgramCanType(newPassword))
        return Status::untypableNewPassword();
    Pkcs12Model original;
    Status status = readPkcs12(bytes(input), std::size_t(input.size()), original);
    if (!status.isOk())
        return status;
    done(ReprotectStep::Read);

    // The new password's derivations need only the file's own parameters and
    // fresh salts: they run alongside the old password's, behind them.
    DerivationCache derived;
    NewKeys newKeys(newPassword, derived);
    DerivationPool pool;
    status = openPkcs12(original, currentPassword, OpenMode::AnyPasswordForm, pool, nullptr, &newKeys);
    if (!status.isOk())
        return status;
    done(ReprotectStep::Open);

    QByteArray rewritten;
    status = writePkcs12(original, newKeys, pool, rewritten);
    if (!status.isOk())
        return status;
    rewritten.append(QByteArray(int(original.trailingZeros), '\0'));
    done(ReprotectStep::Write);

    // Read back what was written, as a stranger would, before handing it out;
    // only keys whose every input is read back from it come from the cache.
    Pkcs12Model check;
    check.read.searchCopiedValues = false;
    if (!readPkcs12(bytes(rewritten), std::size_t(rewritten.size()), check).isOk())
        return Status::checkFailed();
    done(ReprotectStep::Reread);
    if (!openPkcs12(check, newPassword, OpenMode::StandardFormOnly, pool, &derived).isOk())
        return Status::checkFailed();
    done(ReprotectStep::Reopen);
    if (!sameContents(original, check))
        return Status::checkFailed();
    done(ReprotectStep::Compare);
    output = rewritten;
    return Status::ok();
}

} // namespace

Status reprotect(const QByteArray &input, const QString &currentPassword, const QString &newPassword,
                 QByteArray &output, const std::function<void(ReprotectStep)> &stepDone)
{
    output.clear();
    Status status;
    try {
        status = reprotectChecked(input, currentPassword, newPassword, output, stepDone);
    } catch (const std::bad_alloc &) {
        // Every buffer is owned, so unwinding frees and wipes what was read.
        status = Status::outOfMemory();
    }
    ERR_clear_error();
    if (!status.isOk())
        output.clear();
    return status;
}

} // namespace keymantle
