#pragma once
// Test support: waiting for events a background thread emits into a recording sink.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/events.hpp"

namespace orbin::testing {

// Records every event and, while it holds, keeps the credits of output events, as a page that
// has not yet taken delivery does; letting go gives every credit held back at once.
class HoldingEventSink : public RecordingEventSink {
 public:
  void emit_held(std::string_view event, const Json& payload, DeliveryCredit credit) override {
    emit(event, payload);
    std::lock_guard lock(mutex_);
    if (holding_) held_.push_back(std::move(credit));
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void let_go() {
    std::vector<DeliveryCredit> released;
    std::lock_guard lock(mutex_);
    holding_ = false;
    released.swap(held_);
  }

 private:
  std::mutex mutex_;
  bool holding_ = false;
  std::vector<DeliveryCredit> held_;
};

// Polls until `done` holds for the events so far, or `timeout` passes; answers the events.
inline std::vector<RecordingEventSink::Event> wait_for_events(
    const RecordingEventSink& sink, const std::function<bool(const std::vector<RecordingEventSink::Event>&)>& done,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto events = sink.events();
    if (done(events) || std::chrono::steady_clock::now() >= deadline) return events;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether an event of that name is among them.
inline bool has_event(const std::vector<RecordingEventSink::Event>& events, const std::string& name) {
  for (const auto& e : events)
    if (e.name == name) return true;
  return false;
}

}  // namespace orbin::testing
