#pragma once
// Benchmark support: a reply route that keeps the answer's text, for calls through the real
// dispatcher, and timed calls of an asynchronous command.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "core/dispatch.hpp"
#include "core/reply.hpp"

namespace orbin::bench {

class TextRoute : public ReplyRoute {
 public:
  explicit TextRoute(std::string& out) : out_(out) {}
  void resolve(std::string text) override { out_ = std::move(text); }
  void reject(std::string error) override { out_ = "ERR " + error; }

 private:
  std::string& out_;
};

// Calls of one command through the real dispatcher, with an application of its own, each timed
// from the call to its answer's text (serialisation included); a refused call ends the
// benchmark.
class TimedCalls {
 public:
  // Milliseconds until the answer of `command` with `args`, kept in `answer()`.
  double run(const std::string& command, Json args) {
    const auto start = std::chrono::steady_clock::now();
    CommandCall call{command, std::move(args), "main", Reply(std::make_unique<WaitingRoute>(*this))};
    dispatcher_.dispatch(call);
    ++expected_;
    for (int now = done_.load(std::memory_order_acquire); now < expected_; now = done_.load(std::memory_order_acquire))
      done_.wait(now);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  const std::string& answer() const { return answer_; }

 private:
  class WaitingRoute : public ReplyRoute {
   public:
    explicit WaitingRoute(TimedCalls& calls) : calls_(calls) {}
    void resolve(std::string text) override {
      calls_.answer_ = std::move(text);
      calls_.done_.fetch_add(1, std::memory_order_release);
      calls_.done_.notify_one();
    }
    void reject(std::string error) override {
      std::fprintf(stderr, "the call failed: %s\n", error.c_str());
      std::exit(1);
    }

   private:
    TimedCalls& calls_;
  };

  RecordingEventSink events_;
  ManagedState managed_;
  TaskPool tasks_{2};
  AppHandle app_{events_, managed_, tasks_};
  Dispatcher dispatcher_{command_registry(), app_};
  std::atomic<int> done_{0};
  int expected_ = 0;
  std::string answer_;
};

}  // namespace orbin::bench
