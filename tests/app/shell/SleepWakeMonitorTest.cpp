// Sleep and wake over a private system bus, with a stand-in login manager of the test's own that
// announces PrepareForSleep.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <memory>

#include "app/core/Dependencies.hpp"
#include "app/shell/SleepWakeMonitor.hpp"
#include "fakes/PrivateBus.hpp"
#include "fakes/TestFolders.hpp"
#include "platform/Clock.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

class SleepWakeMonitorTest : public ::testing::Test {
protected:
    // The manual process clock makes the wake delay pass only when the test advances it. The
    // Dependencies root supplies a NotificationPublisher bound to center_, and the two observers
    // append the willSleep and didAwake names to events_.
    void SetUp() override {
        platform::setProcessClock(clock_);
        Dependencies::setRoot(
            std::make_shared<Dependencies>(std::vector<Service>{Service::make<NotificationPublisher>(
                Service::LifeCycle::global, [this] { return NotificationPublisher(&center_); })}));
        for (auto type : {ChangeType::willSleep, ChangeType::didAwake}) {
            observations_.push_back(center_.addObserver(
                std::string(rawValue(type)), nullptr,
                [this](const platform::Notification& note) { events_.push_back(note.name); }));
        }
        std::string error;
        // A second connection to the private bus claims org.freedesktop.login1, so that
        // PrepareForSleep signals sent from it come from that name.
        logind_ = platform::dbus::BusConnection::open(bus_.address(), platform::mainQueue(), &error);
        ASSERT_TRUE(logind_) << error;
        ASSERT_GE(sd_bus_request_name(logind_->bus(), "org.freedesktop.login1", 0), 0);
    }
    // Draining first lets queued work run while center_ and the observers still exist. The root
    // and the process clock are then reset so that later tests do not inherit them.
    void TearDown() override {
        drain();
        observations_.clear();
        Dependencies::setRoot(std::make_shared<Dependencies>());
        platform::setProcessClock(nullptr);
    }
    // Runs the main queue until `done` holds (or a minute has passed), then what is due.
    template <class Predicate>
    static void turnUntil(Predicate done) {
        // The one-minute limit is real time, measured on steady_clock and not on the manual clock.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < until) platform::runMainLoopOnce(10ms);
        drain();
    }
    // Turns the main loop with no wait until a turn reports that nothing was handled.
    static void drain() {
        while (platform::runMainLoopOnce(0ms)) {
        }
    }
    // Counts the announcements `connection` dispatches. The monitor's match on the same connection
    // runs in the same dispatch: once the count moves, the monitor has had the announcement.
    void countAnnouncements(const platform::dbus::BusConnectionPtr& connection) {
        // Ownership of the slot passes to counting_, whose deleter unrefs it and so ends the match
        // when the fixture goes away.
        sd_bus_slot* slot = nullptr;
        ASSERT_GE(sd_bus_match_signal(
                      connection->bus(), &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                      [](sd_bus_message*, void* data, sd_bus_error*) -> int {
                          // data is &dispatched_, passed as the match's user data.
                          ++*static_cast<int*>(data);
                          return 0;
                      },
                      &dispatched_),
                  0);
        counting_.reset(slot);
    }
    // Announces and waits until the monitor's connection has dispatched the announcement.
    void announce(bool sleeping) {
        // The count is taken before emitting, so the wait can tell that this particular
        // announcement was dispatched.
        const int before = dispatched_;
        ASSERT_GE(
            sd_bus_emit_signal(logind_->bus(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", static_cast<int>(sleeping)),
            0);
        logind_->wake();
        turnUntil([&] { return dispatched_ > before; });
        ASSERT_GT(dispatched_, before) << "the announcement never arrived";
    }

    fakes::PrivateBus bus_;
    fakes::ScopedEnvironment systemBus_{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()};
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    platform::NotificationCenter center_;
    std::vector<platform::Observation> observations_;
    std::vector<std::string> events_;
    platform::dbus::BusConnectionPtr logind_;
    int dispatched_ = 0;
    std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> counting_{nullptr, &sd_bus_slot_unref};
};

TEST_F(SleepWakeMonitorTest, AnnouncementsBecomeOneEventEach) {
    struct Step {
        bool sleeping;
        std::chrono::milliseconds advance;
        std::vector<std::string> events;
    };
    // The wake is published 10 ms after its announcement on the manual clock: nothing at 0 ms,
    // nothing at 9 ms, and didAwake once the total reaches 10 ms. Step 0 is handled by
    // announce(true) before the loop, which starts at 1.
    const Step steps[] = {{true, 0ms, {"willSleep"}},
                          {false, 0ms, {}},  // the wake is published 10 ms later
                          {false, 9ms, {}},
                          {false, 1ms, {"didAwake"}}};
    std::string error;
    // The system bus address resolves to the private bus through the systemBus_ environment
    // override.
    auto connection = platform::dbus::BusConnection::open(platform::dbus::BusConnection::systemBusAddress(),
                                                          platform::mainQueue(), &error);
    ASSERT_TRUE(connection) << error;
    SleepWakeMonitor monitor(connection);
    ASSERT_TRUE(monitor.isWatching());
    countAnnouncements(connection);
    drain();
    announce(true);
    EXPECT_EQ(events_, steps[0].events);
    events_.clear();
    announce(false);
    for (std::size_t i = 1; i < std::size(steps); ++i) {
        clock_->advance(steps[i].advance);
        // For the steps that expect no events this returns at once and then drains the queue, so a
        // didAwake published too early would still show up in events_.
        turnUntil([&] { return events_.size() >= steps[i].events.size(); });
        EXPECT_EQ(events_, steps[i].events) << "step " << i;
    }
}

TEST_F(SleepWakeMonitorTest, NoBusIsTolerated) {
    // A null connection must leave the monitor not watching, without failing.
    SleepWakeMonitor monitor(nullptr);
    EXPECT_FALSE(monitor.isWatching());
}

}  // namespace
}  // namespace kiv
