#ifndef KEYMANTLE_PARALLEL_H
#define KEYMANTLE_PARALLEL_H

#include <cstddef>
#include <functional>

namespace keymantle {

// Runs job(0) .. job(count - 1) on up to one thread per core, the calling
// thread included, and returns when all are done. Each job leaves its
// thread's OpenSSL error queue empty.
void runInParallel(std::size_t count, const std::function<void(std::size_t)> &job);

} // namespace keymantle

#endif
