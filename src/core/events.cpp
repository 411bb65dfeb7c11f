/*
 * Bounds how many bytes of one source are in flight. `take` blocks on `room_` until a piece fits,
 * and the credit it returns carries the count until `release` gives it back and wakes the waiters.
 * A suspension lifts the wait but not the counting, so `in_flight_` can pass the limit.
 */
#include "core/events.hpp"

#include <utility>

namespace orbin {

DeliveryCredit::DeliveryCredit(DeliveryCredit&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

DeliveryCredit& DeliveryCredit::operator=(DeliveryCredit&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void DeliveryCredit::release() {
  if (!budget_) return;
  // Both members are emptied as they are read, so a second release gives nothing back.
  std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0));
}

DeliveryCredit DeliveryBudget::take(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  // With a limit of 100 and 60 in flight, 50 more wait; a piece of 500 goes once nothing is in
  // flight.
  room_.wait(lock, [&] { return suspensions_ > 0 || in_flight_ == 0 || in_flight_ + bytes <= limit_; });
  in_flight_ += bytes;
  return DeliveryCredit(shared_from_this(), bytes);
}

std::size_t DeliveryBudget::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void DeliveryBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_flight_ -= bytes;
  }
  room_.notify_all();
}

DeliveryBudget::Suspension::Suspension(std::shared_ptr<DeliveryBudget> budget) : budget_(std::move(budget)) {
  budget_->add_suspensions(1);
}

DeliveryBudget::Suspension::~Suspension() {
  if (budget_) budget_->add_suspensions(-1);
}

void DeliveryBudget::add_suspensions(int change) {
  {
    std::lock_guard lock(mutex_);
    suspensions_ += change;
  }
  room_.notify_all();
}

}  // namespace orbin
