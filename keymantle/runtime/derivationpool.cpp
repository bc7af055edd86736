/*
 * Runs jobs on worker threads fed from two queues, needed work ahead of speculative. start()
 * queues a batch and wakes workers; each takes a job in work(), runs it unlocked through runJob()
 * and reports it to finish(), which wakes wait(). m_mutex guards the queues, counters and flags.
 * When no thread can be made, wait() runs the batch's jobs itself.
 */
#include <keymantle/private/derivationpool_p.h>

#include <algorithm>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <keymantle/private/keyderivation_p.h>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace keymantle {

std::size_t usableCores()
{
#if defined(__linux__)
    // taskset and container limits shrink the affinity, not the machine.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        return std::size_t(CPU_COUNT(&cores));
#elif defined(_WIN32)
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        std::size_t count = 0;
        // Each step clears the lowest set bit, so the loop runs once per core in the mask: 1011
        // becomes 1010, 1000, then 0, which counts 3.
        for (; process != 0; process &= process - 1)
            ++count;
        return count;
    }
#endif
    // hardware_concurrency() may return 0 when the number is unknown; callers get at least 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

DerivationPool::DerivationPool(std::size_t cores)
    : m_cores(std::max<std::size_t>(cores, 1))
{
}

DerivationPool::~DerivationPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock so that a worker cannot test the flag, miss the wake-up and then
        // sleep forever, which would block the join.
        m_stopping = true;
    }
    // Takes the mutex itself, so the lock above has to be released first. It also asks running
    // derivations to give up, which shortens the joins.
    dropQueued();
    m_workAvailable.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

DerivationPool::BatchPtr DerivationPool::start(Urgency urgency, std::size_t count,
                                               std::function<void(std::size_t)> job)
{
    auto batch = std::make_shared<Batch>();
    batch->m_job = std::move(job);
    // Set before anything is queued, since a worker may finish a job before start() returns. An
    // empty batch is complete at once and never enters a queue.
    batch->m_unfinished = count;
    if (count == 0)
        return batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::deque<Job> &queue = urgency == Urgency::Needed ? m_needed : m_speculative;
        for (std::size_t i = 0; i < count; ++i)
            queue.push_back(Job{batch, i});
    }
    spawnWorkers();
    m_workAvailable.notify_all();
    return batch;
}

void DerivationPool::wait(Batch &batch)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (batch.m_unfinished > 0) {
        // With workers, this thread just sleeps until its batch is done. Without them it runs the
        // batch's queued jobs one by one, as nobody else would.
        if (!m_threads.empty() || !runQueuedJobOf(batch, lock))
            m_batchFinished.wait(lock);
    }
}

void DerivationPool::run(Urgency urgency, std::size_t count, std::function<void(std::size_t)> job)
{
    const BatchPtr batch = start(urgency, count, std::move(job));
    wait(*batch);
}

void DerivationPool::hold()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
}

void DerivationPool::resume()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
    }
    spawnWorkers();
    m_workAvailable.notify_all();
}

void DerivationPool::dropQueued()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Running jobs cannot be taken back, so their batches are flagged instead. The flag is read
    // while the mutex is free, hence the atomic; relaxed order is enough because no other data is
    // passed along with it.
    for (Batch *batch : m_runningBatches)
        batch->m_stopRequested.store(true, std::memory_order_relaxed);
    for (std::deque<Job> *queue : {&m_needed, &m_speculative}) {
        for (Job &job : *queue) {
            // A dropped job counts as finished, so that wait() returns; m_dropped is what tells it
            // from a job that ran.
            job.batch->m_dropped = true;
            finish(*job.batch, 1);
        }
        queue->clear();
    }
    m_held = false;
}

bool DerivationPool::takeJob(Job &job, bool &needed)
{
    if (m_held)
        return false;
    // Needed jobs are limited only by other needed jobs. With 4 cores and 4 speculative jobs
    // running, 4 needed ones can still start, making 8 at once.
    if (!m_needed.empty() && m_runningNeeded < m_cores) {
        job = std::move(m_needed.front());
        m_needed.pop_front();
        needed = true;
        return true;
    }
    // Speculative work starts only when no needed job is queued and both kinds together leave a
    // core free.
    if (m_needed.empty() && !m_speculative.empty() && m_runningNeeded + m_runningSpeculative < m_cores) {
        job = std::move(m_speculative.front());
        m_speculative.pop_front();
        needed = false;
        return true;
    }
    return false;
}

// Counts the jobs takeJob() would hand out if enough workers asked now; the caller holds m_mutex.
// With 4 cores, 1 needed job running, 2 needed and 5 speculative queued: needed is 2, busy is 3,
// speculative is 1, so 3. The inner std::min keeps the unsigned subtraction from wrapping when
// more jobs run than there are cores.
std::size_t DerivationPool::startableJobs() const
{
    if (m_held || m_stopping)
        return 0;
    const std::size_t needed = std::min(m_needed.size(), m_cores - std::min(m_cores, m_runningNeeded));
    const std::size_t busy = m_runningNeeded + m_runningSpeculative + needed;
    const std::size_t speculative = m_needed.size() > needed
        ? 0
        : std::min(m_speculative.size(), m_cores - std::min(m_cores, busy));
    return needed + speculative;
}

// Only the pool's owner starts threads; the first one may already be working
// while the next is being made.
void DerivationPool::spawnWorkers()
{
    std::size_t wanted = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::size_t startable = startableJobs();
        // Each urgency may fill m_cores on its own, so twice that many threads is the most that
        // can be busy.
        const std::size_t room = 2 * m_cores - std::min(2 * m_cores, m_threads.size());
        wanted = startable > m_idle ? std::min(startable - m_idle, room) : 0;
        // New threads count as idle before they exist: one may take a job at once and subtract
        // itself from m_idle while the next is being made.
        m_idle += wanted;
    }
    std::size_t started = 0;
    for (; started < wanted; ++started) {
        try {
            m_threads.emplace_back([this]() { work(); });
        } catch (const std::system_error &) {
            break; // fewer threads; with none at all, wait() runs the jobs itself
        }
    }
    if (started < wanted) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_idle -= wanted - started;
    }
}

void DerivationPool::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        Job job;
        bool needed = false;
        while (!m_stopping && !takeJob(job, needed))
            m_workAvailable.wait(lock);
        if (m_stopping)
            break;
        --m_idle;
        ++(needed ? m_runningNeeded : m_runningSpeculative);
        runJob(job, lock);
        --(needed ? m_runningNeeded : m_runningSpeculative);
        ++m_idle;
        finish(*job.batch, 1);
        job.batch.reset();
        // This worker goes on to take a job itself, so the others are woken only when a second one
        // could start too.
        if (startableJobs() > 1)
            m_workAvailable.notify_all();
    }
    --m_idle;
    lock.unlock();
    // Statically linked OpenSSL learns of no thread exit by itself.
    OPENSSL_thread_stop();
}

// Called with m_mutex held. All waiters share one condition variable, so all are woken and each
// checks its own batch.
void DerivationPool::finish(Batch &batch, std::size_t jobs)
{
    batch.m_unfinished -= jobs;
    if (batch.m_unfinished == 0)
        m_batchFinished.notify_all();
}

bool DerivationPool::runQueuedJobOf(Batch &batch, std::unique_lock<std::mutex> &lock)
{
    for (std::deque<Job> *queue : {&m_needed, &m_speculative}) {
        const auto found = std::find_if(queue->begin(), queue->end(),
                                        [&](const Job &job) { return job.batch.get() == &batch; });
        if (found == queue->end())
            continue;
        // Copied and erased before it runs, because runJob() gives up the lock and the queue may
        // change meanwhile. The copy also keeps the batch alive.
        const Job job = *found;
        queue->erase(found);
        runJob(job, lock);
        finish(batch, 1);
        return true;
    }
    return false;
}

void DerivationPool::runJob(const Job &job, std::unique_lock<std::mutex> &lock)
{
    Batch &batch = *job.batch;
    // The batch is listed once however many of its jobs are running: the first to start adds it,
    // the last to end removes it.
    if (batch.m_running++ == 0)
        m_runningBatches.push_back(&batch);
    lock.unlock();
    // An exception leaving a worker thread would end the process, and one leaving here would skip
    // the bookkeeping below.
    try {
        const DerivationStopScope stopScope(batch.m_stopRequested);
        batch.m_job(job.index);
    } catch (...) {
        // The job's result stays unset, which its caller reads as a failure.
    }
    ERR_clear_error();
    lock.lock();
    if (--batch.m_running == 0)
        m_runningBatches.erase(std::find(m_runningBatches.begin(), m_runningBatches.end(), &batch));
}

} // namespace keymantle
