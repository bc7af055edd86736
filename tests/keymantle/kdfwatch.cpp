/*
 * Records the key derivations the library reports and can block them at chosen points, so that
 * tests can force overlaps. start() resets the shared state and registers the observer; begin()
 * then classifies a derivation, appends it to the record and waits until the chosen hold lets it
 * go. The index it returns is the token by which checkingStop() and end() find the same entry, so
 * start() must not run while a derivation is in flight. One mutex guards the shared state, and
 * waiting releases it. The EVP_KDF_derive at the end counts calls made outside an observed
 * derivation and forwards to OpenSSL.
 */
#include "kdfwatch.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <dlfcn.h>

#include <openssl/kdf.h>

#include <keymantle/private/keyderivation_p.h>

namespace kdfwatch {

namespace {

std::mutex lock;
std::condition_variable changed;
// Number of the current watch, so that threads marked during an earlier one are not mistaken for
// its workers.
int generation = 0;
Hold hold = Hold::None;
int atOnce = 1;
QByteArray oldForms[3];
QByteArray newForms[3];
std::thread::id caller;
QVector<Derivation> record;
// One counter for begins and ends, so their places can be compared: if A begins at 1, B at 2 and A
// ends at 3, the two overlapped.
int events = 0;
int inFlight = 0;
int peak = 0;
int newBegun = 0;
int macsBegun = 0;
bool released = false;
bool gaveUp = false;
int workers = 0;
int finishedWorkers = 0;
int unobserved = 0;
// Above zero between begun() and ended() on this thread, which is how EVP_KDF_derive knows that a
// call was reported.
thread_local int observedOnThisThread = 0;

// The encodings a derivation may be handed: UTF-8, BMPString with its
// terminator, Latin-1.
void formsOf(const QString &password, QByteArray (&forms)[3])
{
    forms[0] = password.toUtf8();
    forms[1].clear();
    for (const QChar c : password) {
        forms[1].append(char(c.unicode() >> 8));
        forms[1].append(char(c.unicode() & 0xFF));
    }
    // "ab" becomes 00 61 00 62 00 00: two bytes per UTF-16 unit, high byte first, then the
    // terminator.
    forms[1].append(2, '\0');
    forms[2] = password.toLatin1();
}

Password classify(const keymantle::SecretBytes &password)
{
    // A view without a copy, valid only while `password` lives. The old forms are tried first, so
    // bytes common to both passwords count as Old.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(password.data()),
                                                     int(password.size()));
    for (const QByteArray &form : oldForms) {
        if (bytes == form)
            return Password::Old;
    }
    for (const QByteArray &form : newForms) {
        if (bytes == form)
            return Password::New;
    }
    return Password::Other;
}

// Counts the thread as finished once its thread-local objects are destroyed.
struct WorkerMark {
    // No watch has this number, so a thread that ran no derivation as a worker is not counted when
    // it ends.
    int of = -1;
    ~WorkerMark()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (of == generation)
            ++finishedWorkers;
    }
};
thread_local WorkerMark workerMark;

// Runs as the wait's predicate, with the lock held. The record already includes the caller, so
// with `atOnce` 3 the first MAC waits for two others to begin.
bool mayGoOn(const Derivation &self, bool firstMac)
{
    switch (hold) {
    case Hold::None:
        return true;
    case Hold::OldUntilNewBegins:
        return self.password != Password::Old || newBegun > 0;
    case Hold::AllUntilSecondMac:
        return firstMac ? record.size() >= atOnce : macsBegun >= 2;
    case Hold::OthersUntilStopped:
        return !firstMac || record.size() >= atOnce;
    }
    return true;
}

int begin(const keymantle::DerivationObserver::Derivation &derivation)
{
    std::unique_lock<std::mutex> guard(lock);
    Derivation self;
    self.password = classify(derivation.password);
    self.mac = std::strcmp(derivation.function, "PKCS12KDF") == 0 && derivation.purpose == 3;
    self.begun = ++events;
    self.inFlightAtBegin = ++inFlight;
    self.onCaller = std::this_thread::get_id() == caller;
    // Read before this derivation can itself release the hold below, so the second MAC that lets
    // the others go is not marked.
    self.afterRelease = released;
    peak = std::max(peak, inFlight);
    newBegun += self.password == Password::New ? 1 : 0;
    // The MAC under the new password is speculative work like any other.
    const bool oldMac = self.mac && self.password != Password::New;
    macsBegun += oldMac ? 1 : 0;
    const bool firstMac = oldMac && macsBegun == 1;
    if (hold == Hold::AllUntilSecondMac && macsBegun >= 2)
        released = true;
    // Counts a thread once per watch, however many derivations it runs.
    if (!self.onCaller && workerMark.of != generation) {
        workerMark.of = generation;
        ++workers;
    }
    const int index = record.size();
    // The entry must be in the record and the others woken before this thread waits, or two
    // derivations could each wait for the other to show up.
    record.append(self);
    changed.notify_all();
    if (!changed.wait_for(guard, std::chrono::seconds(30), [&]() { return mayGoOn(self, firstMac); }))
        gaveUp = true;
    return index;
}

// At the first look only: later ones must run on once the stop was asked for.
void checkingStop(int index)
{
    std::unique_lock<std::mutex> guard(lock);
    Derivation &self = record[index];
    if (hold != Hold::OthersUntilStopped || (self.mac && self.password != Password::New) || self.heldUntilStop)
        return;
    // Set before the wait, which lets go of the lock: another thread may then append to the record
    // and move its entries, so `self` must not be used afterwards.
    self.heldUntilStop = true;
    // The request is a flag of the pool's, with no signal to wait on.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!keymantle::derivationStopRequested()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            gaveUp = true;
            return;
        }
        // Sleeps without the lock, so that other derivations can begin and end between two looks
        // at the flag.
        changed.wait_for(guard, std::chrono::milliseconds(2));
    }
}

void end(int index, bool stopped)
{
    std::lock_guard<std::mutex> guard(lock);
    record[index].ended = ++events;
    record[index].stopped = stopped;
    --inFlight;
}

class Observer final : public keymantle::DerivationObserver
{
public:
    int begun(const Derivation &derivation) override
    {
        ++observedOnThisThread;
        return begin(derivation);
    }
    // The qualified name is needed: a plain checkingStop would find this member and call itself.
    void checkingStop(int token) override { kdfwatch::checkingStop(token); }
    void ended(int token, bool stopped) override
    {
        end(token, stopped);
        --observedOnThisThread;
    }
};

Observer observer;

using Derive = int (*)(EVP_KDF_CTX *, unsigned char *, size_t, const OSSL_PARAM[]);

Derive realDerive()
{
    // RTLD_NEXT skips the definition in this program and finds OpenSSL's, which would otherwise be
    // hidden by it. The lookup runs once, on the first call.
    static const auto real = reinterpret_cast<Derive>(dlvsym(RTLD_NEXT, "EVP_KDF_derive", "OPENSSL_3.0.0"));
    return real;
}

} // namespace

void start(const QString &oldPassword, const QString &newPassword, Hold chosen, int derivationsAtOnce)
{
    std::lock_guard<std::mutex> guard(lock);
    // Done under the lock with the rest of the reset, so a thread of the last watch that ends
    // later finds another number and leaves the new count alone.
    ++generation;
    hold = chosen;
    atOnce = derivationsAtOnce;
    formsOf(oldPassword, oldForms);
    formsOf(newPassword, newForms);
    caller = std::this_thread::get_id();
    record.clear();
    events = inFlight = peak = newBegun = macsBegun = workers = finishedWorkers = unobserved = 0;
    released = gaveUp = false;
    keymantle::setDerivationObserver(&observer);
}

QVector<Derivation> derivations()
{
    std::lock_guard<std::mutex> guard(lock);
    // A snapshot; an entry whose `ended` is still 0 had not finished when it was taken.
    return record;
}

int peakInFlight()
{
    std::lock_guard<std::mutex> guard(lock);
    return peak;
}

bool holdGaveUp()
{
    std::lock_guard<std::mutex> guard(lock);
    return gaveUp;
}

int unobservedDerivations()
{
    std::lock_guard<std::mutex> guard(lock);
    return unobserved;
}

int workerThreads()
{
    std::lock_guard<std::mutex> guard(lock);
    return workers;
}

// Rises only as a thread exits, so it can trail workerThreads() after the last derivation has
// ended.
int finishedWorkerThreads()
{
    std::lock_guard<std::mutex> guard(lock);
    return finishedWorkers;
}

} // namespace kdfwatch

extern "C" int EVP_KDF_derive(EVP_KDF_CTX *ctx, unsigned char *key, size_t keylen, const OSSL_PARAM params[])
{
    // The guard's block closes before the real call, so derivations still run side by side. If the
    // real function is not found, the call reports failure with 0.
    if (kdfwatch::observedOnThisThread == 0) {
        std::lock_guard<std::mutex> guard(kdfwatch::lock);
        ++kdfwatch::unobserved;
    }
    const kdfwatch::Derive real = kdfwatch::realDerive();
    return real ? real(ctx, key, keylen, params) : 0;
}
