#pragma once
// Test support: a reply route that records its answer, and a headless application handle.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/events.hpp"

namespace orbin::testing {

struct Answer {
  bool ok = false;
  std::string text;  // JSON text on success, the error text on failure
};

// Shared between a route and the test that waits for it.
class AnswerBox {
 public:
  void set(Answer a) {
    {
      std::lock_guard lock(mutex_);
      answer_ = std::move(a);
      ++count_;
    }
    cv_.notify_all();
  }
  Answer wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answer_.has_value(); });
    return answer_.value_or(Answer{false, "<no answer>"});
  }
  std::optional<Answer> peek() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

class CaptureRoute : public ReplyRoute {
 public:
  explicit CaptureRoute(std::shared_ptr<AnswerBox> box) : box_(std::move(box)) {}
  void resolve(std::string json_text) override { box_->set({true, std::move(json_text)}); }
  void reject(std::string error) override { box_->set({false, std::move(error)}); }

 private:
  std::shared_ptr<AnswerBox> box_;
};

inline CommandCall make_call(std::string name, CallBody body, std::shared_ptr<AnswerBox> box) {
  return CommandCall{std::move(name), std::move(body), "main", Reply(std::make_unique<CaptureRoute>(std::move(box)))};
}

// A managed state, task pool and recording event sink behind one handle.
struct TestApp {
  RecordingEventSink events;
  ManagedState state;
  TaskPool tasks{4};
  AppHandle handle{events, state, tasks};
};

}  // namespace orbin::testing
