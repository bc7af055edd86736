#ifndef ORVEK_BENCH_KDFPROBE_H
#define ORVEK_BENCH_KDFPROBE_H

// Watches every key derivation that OpenSSL runs in this process (PBKDF2 and
// the PKCS#12 KDF both end in EVP_KDF_derive): how many, and how many at once.
// Works only in an executable that exports its symbols (ENABLE_EXPORTS).
namespace kdfprobe {

struct Tally
{
    long derivations = 0;
    int peakInFlight = 0;
};

void reset();
Tally tally();
// Prints each derivation, with its caller, to standard error from now on.
void setTracing(bool on);

} // namespace kdfprobe

#endif
