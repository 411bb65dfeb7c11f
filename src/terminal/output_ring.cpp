/*
 * Carries output in two stages: a bounded queue that blocks its sender, then a circular buffer
 * that overwrites. Only the queue locks itself; callers must serialise access to the ring.
 */
#include "terminal/output_ring.hpp"

#include <algorithm>

namespace orbin::terminal {

void to_json(Json& out, const OutputLine& line) {
  out = Json{{"text", line.text}, {"is_stderr", line.is_stderr}, {"timestamp", line.timestamp}};
}

void OutputRing::push(OutputLine line) {
  ++total_;
  if (size_ == kCapacity) {
    // When full, the next free position is head_ itself, so the oldest line is overwritten and
    // size_ stays put.
    slots_[head_] = std::move(line);
    head_ = (head_ + 1) % kCapacity;
    ++dropped_;
    return;
  }
  // Wraps past the end: head_ 9999 with size_ 2 writes slot 1.
  slots_[(head_ + size_) % kCapacity] = std::move(line);
  ++size_;
}

std::vector<OutputLine> OutputRing::take(std::uint64_t n) {
  // Compared in 64 bits before narrowing, so a huge n cannot truncate.
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_));
  std::vector<OutputLine> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::move(slots_[head_]));
    slots_[head_] = OutputLine{};
    head_ = (head_ + 1) % kCapacity;
  }
  size_ -= count;
  return out;
}

bool OutputChannel::send(Item item) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(item));
  return true;
}

std::optional<OutputChannel::Item> OutputChannel::try_receive() {
  std::optional<Item> item;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    item = std::move(items_.front());
    items_.pop_front();
  }
  not_full_.notify_one();
  return item;
}

void OutputChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Unread items go too, so try_receive then finds nothing.
    items_.clear();
  }
  not_full_.notify_all();
}

}  // namespace orbin::terminal
