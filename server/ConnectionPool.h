/*
 * Lends raw connection pointers to threads, each to one borrower at a time. acquire takes one from
 * the free list and wraps it in a Lease, whose destructor puts it back and wakes one waiter, so a
 * borrower that throws still returns it. all_ keeps what must be closed at the end, while free_
 * holds what is not on loan.
 */
#pragma once

#include "server/Storage.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace sorvel::server {

// A fixed set of database connections shared by the request threads; a thread that finds none free
// waits for one, but not for long: then the request is answered "busy".
template <typename Connection> class ConnectionPool {
public:
    class Lease {
    public:
        Lease(ConnectionPool& pool, Connection* connection)
            : pool_(pool)
            , connection_(connection) {}
        // A copy would release the same connection twice, and two threads could then hold it at
        // once.
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.release(connection_); }
        Connection* get() const { return connection_; }

    private:
        ConnectionPool& pool_;
        Connection* connection_;
    };

    explicit ConnectionPool(std::function<void(Connection*)> close)
        : close_(std::move(close)) {}
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    // Closes connections on loan too, so every lease must be gone before the pool is.
    ~ConnectionPool() {
        for (Connection* connection : all_)
            close_(connection);
    }

    void add(Connection* connection) {
        std::lock_guard lock(mutex_);
        all_.push_back(connection);
        free_.push_back(connection);
    }

    Lease acquire() {
        std::unique_lock lock(mutex_);
        if (!available_.wait_for(lock, std::chrono::seconds(5), [this] { return !free_.empty(); }))
            throw StorageBusy("No storage connection became free in time");
        Connection* connection = free_.back();
        free_.pop_back();
        // Built directly in the caller, which C++17 guarantees, so a type that cannot be copied
        // can still be returned.
        return Lease(*this, connection);
    }

private:
    void release(Connection* connection) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(connection);
        }
        available_.notify_one();
    }

    std::function<void(Connection*)> close_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<Connection*> all_;
    std::vector<Connection*> free_;
};

} // namespace sorvel::server
