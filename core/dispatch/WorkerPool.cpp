/*
 * Runs posted closures on a fixed set of threads sharing one deque under a mutex. post() appends
 * and wakes a worker, which takes the front item and runs it unlocked; an exception is printed and
 * the worker carries on. stop() sets a flag that workers check before the deque, so queued items
 * are dropped, then joins the threads.
 */
#include "core/dispatch/WorkerPool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrik {

struct WorkerPool::Impl {
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stopping = false;
    std::vector<std::thread> threads;

    void run() {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        for (;;) {
            // Declared outside the lock's scope, so the closure is also destroyed unlocked, before
            // the next wait.
            std::function<void()> item;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !work.empty(); });
                if (stopping) return;
                item = std::move(work.front());
                work.pop_front();
            }
            try {
                item();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: uncaught exception: %s\n", name.c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "%s: uncaught exception\n", name.c_str());
            }
        }
    }
};

namespace {
// Set by each worker before its loop and null on other threads, so a worker of one pool is not
// current for another.
thread_local const WorkerPool::Impl* currentPool = nullptr;
}

WorkerPool::WorkerPool(std::string name, std::size_t threads) : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i)
        impl_->threads.emplace_back([impl = impl_.get()] {
            currentPool = impl;
            impl->run();
        });
}

WorkerPool::~WorkerPool() { stop(); }

const std::shared_ptr<WorkerPool>& WorkerPool::userInitiated() {
    // Never destroyed: work may still be posted while the process ends.
    static const auto* pool = new std::shared_ptr<WorkerPool>(std::make_shared<WorkerPool>("veltrik.user", 4));
    return *pool;
}

bool WorkerPool::post(std::function<void()> work) {
    {
        std::lock_guard lock(impl_->mutex);
        // Checked under the same lock as the push, so no item slips in after stop() has emptied
        // the deque.
        if (impl_->stopping) return false;
        impl_->work.push_back(std::move(work));
    }
    impl_->wake.notify_one();
    return true;
}

bool WorkerPool::isCurrent() const { return currentPool == impl_.get(); }

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped; // destroyed outside the lock: closures may post
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping && impl_->threads.empty()) return;
        impl_->stopping = true;
        dropped.swap(impl_->work);
    }
    impl_->wake.notify_all();
    dropped.clear();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        // Taking the threads out under the lock keeps two concurrent stops from joining the same
        // one.
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) {
        // A thread cannot join itself, which happens when an item calls stop().
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

} // namespace veltrik
