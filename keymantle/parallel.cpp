/*
 * Spreads numbered jobs over several threads: every thread takes the next index from one shared
 * counter until none is left, so a slow job holds up only its own thread.
 */
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/err.h>

namespace keymantle {

void runInParallel(std::size_t count, const std::function<void(std::size_t)> &job)
{
    std::atomic<std::size_t> next{0};
    auto worker = [&]() {
        for (std::size_t index = next++; index < count; index = next++) {
            job(index);
            ERR_clear_error();
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // The caller is a worker too: 3 jobs on 8 cores start 2 helpers, and 0 jobs start none.
    const std::size_t helpers = std::min(count, cores) > 0 ? std::min(count, cores) - 1 : 0;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error &) {
            break; // fewer threads: the calling thread does the rest
        }
    }
    worker();
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace keymantle
