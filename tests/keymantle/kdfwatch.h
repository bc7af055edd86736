#ifndef TESTS_KEYMANTLE_KDFWATCH_H
#define TESTS_KEYMANTLE_KDFWATCH_H

#include <QString>
#include <QVector>

#include <thread>

// Watches the library's key derivations in this test program, through its
// derivation observer: records every one, in the order derivations begin and
// end, and can hold one back at its start until some other derivation has
// begun, or at its first look at the stop flag until it is asked to stop.
// Holding turns "these run at once" into something that either happens or
// hangs, so tests need no clock; a hold gives up after half a minute and says
// so. It also stands in for OpenSSL's EVP_KDF_derive, to count derivations
// that reach OpenSSL past the observer.
namespace kdfwatch {

enum class Password { Old, New, Other };

struct Derivation {
    Password password = Password::Other;
    bool mac = false;           // the PKCS#12 KDF with the MAC purpose
    int begun = 0;              // place among every begin and end event
    int ended = 0;
    int inFlightAtBegin = 0;    // itself included
    bool onCaller = false;      // on the thread that started the watch
    bool afterRelease = false;  // begun once the hold had been let go
    bool stopped = false;       // gave up before its last iteration
    bool heldUntilStop = false; // held at its first look at the stop flag
};

enum class Hold {
    None,
    // An old-password derivation waits until a new-password one has begun.
    OldUntilNewBegins,
    // The first derivation of the current MAC waits until `atOnce`
    // derivations have begun; every other one waits until another one of the
    // MAC begins: the retry with a second password form, once the first
    // failed.
    AllUntilSecondMac,
    // The first derivation of the current MAC waits until `atOnce`
    // derivations have begun; every other one but the current MAC's waits at
    // its first look at the stop flag until it is asked to stop.
    OthersUntilStopped,
};

// Clears the record; the current thread becomes the caller.
void start(const QString &oldPassword, const QString &newPassword, Hold hold = Hold::None, int atOnce = 1);
QVector<Derivation> derivations();
int peakInFlight();
bool holdGaveUp();
// Calls of EVP_KDF_derive outside any derivation the library reported.
int unobservedDerivations();
// Threads other than the caller that ran a derivation, and how many of them
// have since finished (their thread-local objects destroyed).
int workerThreads();
int finishedWorkerThreads();

} // namespace kdfwatch

#endif
