#pragma once

#include "core/dispatch/Executor.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace veltrik {

// A few worker threads sharing one queue of work: items may run at the same time, in any order.
// It stands for the system's global queues (work "on a user-initiated queue").
class WorkerPool final : public Executor {
public:
    WorkerPool(std::string name, std::size_t threads);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process's shared pool for user-initiated work; lives until the process ends.
    static const std::shared_ptr<WorkerPool>& userInitiated();

    bool post(std::function<void()> work) override;
    // True on any of the pool's threads.
    bool isCurrent() const override;
    // Drops work not yet started, lets running items finish and joins the threads.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace veltrik
