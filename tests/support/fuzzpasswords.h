#ifndef ORVEK_TESTSUPPORT_FUZZPASSWORDS_H
#define ORVEK_TESTSUPPORT_FUZZPASSWORDS_H

#include <QString>

// The pair the fuzzer changes between. Its seeds are made under the current
// one, and the inputs it found faulty are replayed with both.
namespace testsupport {

inline QString fuzzCurrentPassword() { return QStringLiteral("fuzz-actual"); }
inline QString fuzzNewPassword() { return QStringLiteral("fuzz-nueva-\u00d19!"); }

} // namespace testsupport

#endif
