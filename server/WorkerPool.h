#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sorvel::server {

// A fixed set of threads for the blocking work (storage, password hashing) with a bounded queue:
// when the queue is full a job is refused at once, so that a flood of requests is answered "busy"
// instead of piling up behind the slow ones.
//
// Each job names the account it works for (its lane) and whether it is heavy (rows and files).
// The threads take the lanes in turn, no lane runs on more than half the threads or queues more
// than twice as many jobs as there are threads (nor a quarter of the queue), and heavy jobs leave a
// quarter of the threads to the cheap ones: a manifest or a sign-in never waits behind another
// account's large uploads and downloads, and an account's burst is answered "busy" at once.
class WorkerPool {
public:
    WorkerPool(int threads, std::size_t queueLimit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the queue (or the lane's share of it) is full or the pool is stopping; the job is
    // then dropped.
    bool tryPost(const std::string& lane, bool heavy, std::function<void()> job);

    // Waits until no job is queued or running.
    void waitIdle();

    // Runs the queued jobs to the end, then joins the threads.
    void stop();

private:
    struct Job {
        std::function<void()> run;
        bool heavy = false;
    };
    struct Lane {
        std::deque<Job> queued;
        std::size_t running = 0;
    };

    void work();
    // The next job any thread may run now, taken off its lane; false when there is none.
    bool take(std::string& lane, Job& job);

    const std::size_t queueLimit_;
    const std::size_t laneQueueLimit_;
    const std::size_t laneThreads_;
    const std::size_t heavyThreads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::unordered_map<std::string, Lane> lanes_;
    std::deque<std::string> turns_; // the lanes with queued jobs, in the order they are served
    std::size_t queued_ = 0;
    std::size_t running_ = 0;
    std::size_t heavyRunning_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace sorvel::server
