#include "net/Scheduler.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

namespace veltrano {

Scheduler* Scheduler::instance() {
    static Scheduler* scheduler = new Scheduler();
    return scheduler;
}

int Scheduler::schedule(Function fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    int id = nextId_++;
    entries_[id] = std::move(fn);
    return id;
}

void Scheduler::unschedule(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    removals_.push_back(id);
}

void Scheduler::tick(float dt) {
    std::vector<Function> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int id : removals_) entries_.erase(id);
        removals_.clear();
        due.reserve(entries_.size());
        for (const auto& entry : entries_) due.push_back(entry.second);
    }
    // Called on copies outside the lock: an entry may unschedule itself, schedule others, or have its
    // owner deleted while it runs.
    for (auto& fn : due) {
        if (fn) fn(dt);
    }
}

int Scheduler::after(double seconds, std::function<void()> fn) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point due =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // The entry may be ticked by another thread before this one learns its id.
    auto id = std::make_shared<std::atomic<int>>(-1);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    const int assigned = schedule([this, due, id, fired, fn = std::move(fn)](float) {
        const int self = id->load(std::memory_order_acquire);
        if (self < 0 || Clock::now() < due || fired->exchange(true)) return;
        unschedule(self);
        if (fn) fn();
    });
    id->store(assigned, std::memory_order_release);
    return assigned;
}

size_t Scheduler::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace veltrano
