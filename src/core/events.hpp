#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orbin {

class DeliveryBudget;

// Bytes of one output source counted as on their way to the page. Letting go of the credit
// (destroying it) gives them back to the source's budget. Move-only.
class DeliveryCredit {
 public:
  DeliveryCredit() = default;
  DeliveryCredit(DeliveryCredit&& other) noexcept;
  DeliveryCredit& operator=(DeliveryCredit&& other) noexcept;
  ~DeliveryCredit() { release(); }

  void release();

 private:
  friend class DeliveryBudget;
  DeliveryCredit(std::shared_ptr<DeliveryBudget> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}

  std::shared_ptr<DeliveryBudget> budget_;
  std::size_t bytes_ = 0;
};

// How many bytes of one source's output may be on their way to the page at once. A source
// takes a credit before it emits a piece and waits while the pieces not yet delivered fill the
// budget, so a page slower than the program holds the program back (the reader stops reading,
// the program blocks on its own writes) instead of queueing its output without end.
class DeliveryBudget : public std::enable_shared_from_this<DeliveryBudget> {
 public:
  explicit DeliveryBudget(std::size_t limit) : limit_(limit) {}

  // While one lives, `take` does not wait.
  class Suspension {
   public:
    explicit Suspension(std::shared_ptr<DeliveryBudget> budget);
    Suspension(Suspension&&) = default;
    Suspension& operator=(Suspension&&) = delete;
    ~Suspension();

   private:
    std::shared_ptr<DeliveryBudget> budget_;
  };

  // Waits until `bytes` more fit (a piece larger than the whole budget waits until nothing is
  // in flight), then counts them until the credit is let go.
  DeliveryCredit take(std::size_t bytes);
  [[nodiscard]] Suspension suspend() { return Suspension(shared_from_this()); }
  std::size_t in_flight() const;

 private:
  friend class DeliveryCredit;
  void give_back(std::size_t bytes);
  void add_suspensions(int change);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t in_flight_ = 0;
  int suspensions_ = 0;
};

// Events go to every window. Emitting is safe from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // As emit, holding `credit` until every window that listens for the event has taken it. A
  // sink that hands events over at once lets the credit go when it returns.
  virtual void emit_held(std::string_view event, const Json& payload, DeliveryCredit credit) {
    emit(event, payload);
    credit.release();
  }
};

// The events of one output source (a terminal session, a task, a debug adapter), its streams
// sharing one budget. Copies share the budget too.
class SourceEvents {
 public:
  // Room for a hundred-odd reads of output: a slow page still takes large batches, memory stays
  // flat under a program that writes without pause, and a Ctrl+C typed into a flood waits
  // behind little output on its way to a slow page.
  static constexpr std::size_t kBudgetBytes = 1 << 20;

  explicit SourceEvents(EventSink& sink, std::size_t budget_bytes = kBudgetBytes)
      : sink_(&sink), budget_(std::make_shared<DeliveryBudget>(budget_bytes)) {}

  // Waits for room for `bytes` of output, then emits the event that carries them.
  void emit(std::string_view event, const Json& payload, std::size_t bytes) const {
    sink_->emit_held(event, payload, budget_->take(bytes));
  }
  // An event that carries no output (the end of a stream): never waits.
  void emit(std::string_view event, const Json& payload) const { sink_->emit(event, payload); }
  // Held across a write of the program's input, which may block: a program that reads its
  // input only once its output has gone would wait on the page, and the page (whose deliveries
  // complete on the thread that writes) on the write.
  [[nodiscard]] DeliveryBudget::Suspension unpaced_while_writing() const { return budget_->suspend(); }

 private:
  EventSink* sink_;
  std::shared_ptr<DeliveryBudget> budget_;
};

// Keeps every event in emission order; for tests.
class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace orbin
