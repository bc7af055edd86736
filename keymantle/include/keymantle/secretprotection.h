#ifndef KEYMANTLE_SECRETPROTECTION_H
#define KEYMANTLE_SECRETPROTECTION_H

namespace keymantle {

// Process-wide protections for the passwords and keys a change handles. The
// library itself changes no process-wide state: these are for the program
// to call, first thing in main(). OpenSSL accepts memory functions only
// before its first allocation, and whether a crash is dumped is the
// process's, not one call's.

// Every block OpenSSL allocates from now on is wiped, to its last byte,
// before it is freed or moved by a realloc: OpenSSL's PKCS#12 key derivation
// (3.0) frees its password and key buffers without wiping them. False when
// OpenSSL had already allocated, and its own functions stay.
bool installWipingAllocator();

// Keeps the system from writing this process's memory to disk when it
// crashes: no core dump on Linux, Windows Error Reporting not invoked.
bool disableCrashDumps();

} // namespace keymantle

#endif
