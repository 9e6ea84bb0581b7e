#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvel::server {

// A fixed set of threads for the blocking work (storage, password hashing) with a bounded queue:
// when the queue is full a job is refused at once, so that a flood of requests is answered "busy"
// instead of piling up behind the slow ones.
class WorkerPool {
public:
    WorkerPool(int threads, std::size_t queueLimit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the queue is full or the pool is stopping; the job is then dropped.
    bool tryPost(std::function<void()> job);

    // Waits until no job is queued or running.
    void waitIdle();

    // Runs the queued jobs to the end, then joins the threads.
    void stop();

private:
    void work();

    const std::size_t queueLimit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace sorvel::server
