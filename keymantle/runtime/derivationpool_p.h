#ifndef KEYMANTLE_DERIVATIONPOOL_P_H
#define KEYMANTLE_DERIVATIONPOOL_P_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace keymantle {

// The cores this process may run on (its affinity, where the system has one).
std::size_t usableCores();

// Worker threads for one password change, started as work arrives and kept
// until the pool is destroyed. Work the caller needs now always starts before
// speculative work, and never waits for a thread while speculative work holds
// them all. Each job leaves its thread's OpenSSL error queue empty.
class DerivationPool
{
public:
    enum class Urgency { Needed, Speculative };

    class Batch
    {
    public:
        // False when some of its jobs were dropped unstarted.
        bool ranFully() const { return !m_dropped; }

    private:
        friend class DerivationPool;
        std::function<void(std::size_t)> m_job;
        std::size_t m_unfinished = 0;
        std::size_t m_running = 0;
        bool m_dropped = false;
        std::atomic<bool> m_stopRequested{false};
    };
    using BatchPtr = std::shared_ptr<Batch>;

    explicit DerivationPool(std::size_t cores = usableCores());
    // Drops every queued job and waits for the running ones.
    ~DerivationPool();
    DerivationPool(const DerivationPool &) = delete;
    DerivationPool &operator=(const DerivationPool &) = delete;

    // Queues job(0) .. job(count - 1).
    BatchPtr start(Urgency urgency, std::size_t count, std::function<void(std::size_t)> job);
    // Returns once every job of the batch has run or been dropped.
    void wait(Batch &batch);
    void run(Urgency urgency, std::size_t count, std::function<void(std::size_t)> job);

    // While held, no queued job starts; running ones go on. A job may hold
    // the pool when its result makes the rest doubtful.
    void hold();
    void resume();
    // Queued jobs never start, and the derivations of running ones give up
    // within a few thousand iterations; the pool is no longer held.
    void dropQueued();

private:
    struct Job {
        BatchPtr batch;
        std::size_t index;
    };

    void work();
    bool takeJob(Job &job, bool &needed);
    std::size_t startableJobs() const;
    void spawnWorkers();
    void finish(Batch &batch, std::size_t jobs);
    bool runQueuedJobOf(Batch &batch, std::unique_lock<std::mutex> &lock);
    void runJob(const Job &job, std::unique_lock<std::mutex> &lock);

    const std::size_t m_cores;
    std::mutex m_mutex;
    std::condition_variable m_workAvailable;
    std::condition_variable m_batchFinished;
    std::deque<Job> m_needed;
    std::deque<Job> m_speculative;
    std::size_t m_idle = 0;
    std::size_t m_runningNeeded = 0;
    std::size_t m_runningSpeculative = 0;
    bool m_held = false;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
    std::vector<Batch *> m_runningBatches;
};

} // namespace keymantle

#endif
