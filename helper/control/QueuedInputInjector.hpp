#pragma once

#include "core/dispatch/SerialQueue.hpp"
#include "helper/control/InputEventSink.hpp"
#include "helper/control/InputInjector.hpp"
#include "helper/control/InputInjectorEngine.hpp"

#include <functional>
#include <memory>

namespace veltrik {

// The injector of the helper: every call only queues a block on its serial queue "veltrik.input",
// where the engine turns the event into posted events for the sink. Pending blocks keep the
// injector alive; its scroll timer does not.
class QueuedInputInjector final : public InputInjector, public std::enable_shared_from_this<QueuedInputInjector> {
public:
    // Makes the sink of the injector's events; it may arm its own work on the injector's queue.
    using SinkFactory = std::function<std::shared_ptr<InputEventSink>(SerialQueue& queue)>;

    static std::shared_ptr<QueuedInputInjector> make(const SinkFactory& makeSink,
                                                     InputInjectorEngine::Clock clock = nullptr);
    ~QueuedInputInjector() override;

    // Applied on the injector's queue, in order with the events around it.
    void setMapping(const HelperDisplayMapping& mapping) override;
    void handle(const HelperInputEvent& event) override;
    void releaseAll() override;

    // Waits until everything queued before has run, and runs `work` there first when given.
    void sync(const std::function<void(const InputInjectorEngine&)>& work = nullptr);

private:
    QueuedInputInjector() = default;

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<InputEventSink> sink_;
    std::unique_ptr<InputInjectorEngine> engine_;
};

} // namespace veltrik
