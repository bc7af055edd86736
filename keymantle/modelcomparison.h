#ifndef KEYMANTLE_MODELCOMPARISON_H
#define KEYMANTLE_MODELCOMPARISON_H

#include "pkcs12model.h"

namespace keymantle {

// True when two opened models hold the same bags in the same safes, the same
// attribute bytes and key plaintexts, and the same schemes apart from their
// random salts and IVs.
bool sameContents(const Pkcs12Model &original, const Pkcs12Model &rewritten);

} // namespace keymantle

#endif
