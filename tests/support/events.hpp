#pragma once
// Test support: waiting for events a background thread emits into a recording sink.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/events.hpp"

namespace orbin::testing {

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
