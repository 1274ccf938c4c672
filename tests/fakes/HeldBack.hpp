#pragma once
// Test helper: how much of a stretch of wall-clock time a loaded machine held back
// from a process. Each thread's schedstat tells how long it sat ready to run while
// the CPUs ran others; per reading, the longest such wait of the process's threads
// (the kernel's io workers among them) and of the calling thread is counted, never
// more than the time since the last reading. An idle machine holds back nothing, so a
// limit on the time less this still catches work that spins or waits without a bound.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace kiv::fakes {

class HeldBack {
public:
    explicit HeldBack(pid_t pid) : pid_(pid), last_(std::chrono::steady_clock::now()) { waits(); }

    // Takes a reading; the total held back since construction.
    std::chrono::nanoseconds sample() {
        const auto grew = waits();
        const auto now = std::chrono::steady_clock::now();
        total_ += std::min<std::chrono::nanoseconds>(grew, now - last_);
        last_ = now;
        return total_;
    }

private:
    static std::optional<std::chrono::nanoseconds> runQueueWait(const std::filesystem::path& schedstat) {
        std::ifstream in(schedstat);
        unsigned long long running = 0;
        unsigned long long waiting = 0;
        if (!(in >> running >> waiting)) return std::nullopt;
        return std::chrono::nanoseconds(waiting);
    }

    // Reads every thread's wait; the longest growth since the last reading. A thread
    // that has gone keeps its last reading; an ended process's main thread still
    // reads until it is reaped.
    std::chrono::nanoseconds waits() {
        std::chrono::nanoseconds longest{};
        const auto note = [&](const std::string& thread, const std::filesystem::path& schedstat) {
            const auto wait = runQueueWait(schedstat);
            if (!wait) return;
            const auto was = waits_.find(thread);
            if (was != waits_.end()) longest = std::max(longest, *wait - was->second);
            waits_[thread] = *wait;
        };
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            note(task.path().filename().string(), task.path() / "schedstat");
        }
        note("self", "/proc/thread-self/schedstat");
        return longest;
    }

    pid_t pid_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::nanoseconds total_{};
    std::map<std::string, std::chrono::nanoseconds> waits_;
};

}  // namespace kiv::fakes
