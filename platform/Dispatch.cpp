/*
 * Wraps each queue core in a QueueHandle, which forwards every call to it. When the handle is
 * destroyed it orphans the core. Serial queues have width 1; concurrent queues alone honor
 * barriers. Each global queue has width 64 and no barriers. The main and global handles are built
 * once and never destroyed, so their cores are never orphaned.
 */
#include "platform/Dispatch.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "platform/DispatchTimer.hpp"
#include "platform/MainQueue.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/WorkerQueue.hpp"

namespace platform {
namespace {

using dispatch::QueueCorePtr;

// What callers hold. The core it refers to lives on while work or timers need it;
// dropping the last handle lets the queued work finish and then ends the threads.
class QueueHandle final : public DispatchQueue {
public:
    explicit QueueHandle(QueueCorePtr core) : core_(std::move(core)) {}
    // Each core has exactly one handle, so this runs when callers drop their last reference;
    // queued work still finishes.
    ~QueueHandle() override { core_->orphan(); }
    QueueHandle(const QueueHandle&) = delete;
    QueueHandle& operator=(const QueueHandle&) = delete;

    const std::string& label() const override { return core_->label(); }
    bool isSerial() const override { return core_->isSerial(); }
    // The false flag marks a plain item; barrierAsync and barrierSync pass true.
    void async(Task task) override { core_->submit(std::move(task), false); }
    void sync(Task task) override { core_->runSync(std::move(task), false); }
    void asyncAfter(std::chrono::nanoseconds delay, Task task) override {
        // The timer holds its own reference to the core, so delayed work still reaches it after
        // this handle is dropped.
        dispatch::DispatchTimer::instance().schedule(core_, delay, std::move(task));
    }
    void barrierAsync(Task task) override { core_->submit(std::move(task), true); }
    void barrierSync(Task task) override { core_->runSync(std::move(task), true); }

private:
    const QueueCorePtr core_;
};

// Process-wide queues are not bounded by the number of cores: their work blocks on
// replies, and a small pool would let a few waiting items starve the rest.
constexpr unsigned kGlobalQueueWidth = 64;

const char* globalQueueLabel(QoS qos) {
    switch (qos) {
        case QoS::userInteractive:
            return "com.veltrix.kiv.root.user-interactive-qos";
        case QoS::userInitiated:
            return "com.veltrix.kiv.root.user-initiated-qos";
        case QoS::defaultQoS:
            return "com.veltrix.kiv.root.default-qos";
        case QoS::utility:
            return "com.veltrix.kiv.root.utility-qos";
        case QoS::background:
            return "com.veltrix.kiv.root.background-qos";
    }
    // Reached only for a value outside the five named ones.
    return "com.veltrix.kiv.root.default-qos";
}

}  // namespace

DispatchQueuePtr makeSerialQueue(std::string label) {
    // Without barrier support, barrier calls here behave as plain async and sync.
    return std::make_shared<QueueHandle>(std::make_shared<dispatch::WorkerQueue>(
        std::move(label), 1, /*serial=*/true, /*honorsBarriers=*/false));
}

DispatchQueuePtr makeConcurrentQueue(std::string label, unsigned width) {
    // hardware_concurrency may report 0; the max turns that into width 1.
    if (width == 0) width = std::max(std::thread::hardware_concurrency(), 1u);
    return std::make_shared<QueueHandle>(std::make_shared<dispatch::WorkerQueue>(
        std::move(label), width, /*serial=*/false, /*honorsBarriers=*/true));
}

DispatchQueuePtr mainQueue() {
    static NoDestructor<DispatchQueuePtr> handle(
        std::make_shared<QueueHandle>(dispatch::MainQueue::instance()));
    return *handle;
}

DispatchQueuePtr globalQueue(QoS qos) {
    static NoDestructor<std::array<DispatchQueuePtr, 5>> queues([] {
        std::array<DispatchQueuePtr, 5> made;
        for (QoS q :
             {QoS::userInteractive, QoS::userInitiated, QoS::defaultQoS, QoS::utility, QoS::background}) {
            // Each queue is stored at its enum's value, 0 to 4, the same index the lookup below
            // uses.
            made[static_cast<std::size_t>(q)] =
                std::make_shared<QueueHandle>(std::make_shared<dispatch::WorkerQueue>(
                    globalQueueLabel(q), kGlobalQueueWidth, /*serial=*/false, /*honorsBarriers=*/false));
        }
        return made;
    }());
    const auto index = static_cast<std::size_t>(qos);
    // An index outside the array, such as static_cast<QoS>(7), falls back to the default-qos queue
    // at index 2.
    return (*queues)[index < queues->size() ? index : static_cast<std::size_t>(QoS::defaultQoS)];
}

std::string currentQueueLabel() {
    const dispatch::QueueCore* queue = dispatch::currentQueue();
    // Outside any queue's work, currentQueue gives null and the label is empty.
    return queue != nullptr ? queue->label() : std::string();
}

}  // namespace platform
