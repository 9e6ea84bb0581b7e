/*
 * Runs posted jobs on a fixed set of threads, sharing them out between lanes. tryPost files a job
 * under its lane, and take, called by each worker inside its wait, picks the next one the limits
 * allow. The counters, lanes_ and turns_ are all guarded by mutex_, which is released while a job
 * runs.
 */
#include "server/WorkerPool.h"

#include <algorithm>

namespace sorvel::server {

// With 8 threads and a queue limit of 100, a lane may queue min(25, 16) = 16 jobs and run on 4
// threads, and heavy jobs may hold 6. The outer max calls keep every limit at 1 or more.
WorkerPool::WorkerPool(int threads, std::size_t queueLimit)
    : queueLimit_(queueLimit)
    , laneQueueLimit_(
          std::max<std::size_t>(1, std::min(queueLimit / 4, 2 * static_cast<std::size_t>(threads))))
    , laneThreads_(std::max(1, threads / 2))
    , heavyThreads_(std::max(1, threads - std::max(1, threads / 4))) {
    threads_.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::tryPost(const std::string& lane, bool heavy, std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queued_ >= queueLimit_)
            return false;
        Lane& queue = lanes_[lane];
        if (queue.queued.size() >= laneQueueLimit_) {
            if (queue.queued.empty() && queue.running == 0)
                lanes_.erase(lane);
            return false;
        }
        // A lane stands in turns_ once, and only while it has queued jobs; take relies on this
        // when it reads front().
        if (queue.queued.empty())
            turns_.push_back(lane);
        queue.queued.push_back(Job{std::move(job), heavy});
        ++queued_;
    }
    wake_.notify_all();
    return true;
}

void WorkerPool::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queued_ == 0 && running_ == 0; });
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty())
            return;
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    threads_.clear();
}

bool WorkerPool::take(std::string& lane, Job& job) {
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
        Lane& queue = lanes_.at(*turn);
        // Only the front job is looked at, so a heavy job held back also holds the lighter ones
        // behind it in its lane.
        if (queue.running >= laneThreads_ || (queue.queued.front().heavy && heavyRunning_ >= heavyThreads_))
            continue;
        job = std::move(queue.queued.front());
        queue.queued.pop_front();
        ++queue.running;
        --queued_;
        ++running_;
        if (job.heavy)
            ++heavyRunning_;
        // Copied before the erase, which destroys the string that turn points to.
        lane = *turn;
        turns_.erase(turn);
        // Served: to the back of the line.
        if (!queue.queued.empty())
            turns_.push_back(lane);
        return true;
    }
    return false;
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        std::string lane;
        Job job;
        wake_.wait(lock, [&] { return (stopping_ && queued_ == 0) || take(lane, job); });
        // An empty run means the wait ended through the stopping branch, without take filling the
        // job.
        if (!job.run)
            return; // stopping, and nothing left to run
        lock.unlock();
        try {
            job.run();
        } catch (...) {
            // A job answers its own request; nothing may end the worker.
        }
        // Destroys what the job captured while the mutex is free and before the job stops counting
        // as running.
        job.run = nullptr;
        lock.lock();
        Lane& queue = lanes_.at(lane);
        --queue.running;
        --running_;
        if (job.heavy)
            --heavyRunning_;
        if (queue.running == 0 && queue.queued.empty())
            lanes_.erase(lane);
        if (queued_ == 0 && running_ == 0)
            idle_.notify_all();
        // A finished job can make another lane's job runnable.
        wake_.notify_all();
    }
}

} // namespace sorvel::server
