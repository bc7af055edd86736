#ifndef ORVEK_BENCH_KDFPROBE_H
#define ORVEK_BENCH_KDFPROBE_H

// Watches every key derivation in this process, the library's through its
// derivation observer and everything else through EVP_KDF_derive: how many,
// how many at once, and how many had to wait for one another.
// Works only in an executable that exports its symbols (ENABLE_EXPORTS).
namespace kdfprobe {

struct Tally
{
    long derivations = 0;
    int peakInFlight = 0;
    // The longest chain of derivations each begun after the one before it
    // ended: the rounds that the wall time pays for, one after another.
    int rounds = 0;
    // The longest single derivation, in milliseconds.
    double longestMs = 0;
    // How long the last derivation that was asked to stop outlived the last
    // one that ran to its end (the failed MAC, for a wrong password), in
    // milliseconds; 0 when none stopped.
    double stoppedAfterMs = 0;
};

void reset();
Tally tally();
// Prints each derivation, with its caller, to standard error from now on.
void setTracing(bool on);

} // namespace kdfprobe

#endif
