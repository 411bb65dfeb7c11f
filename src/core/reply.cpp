/*
 * Gives each route at most one answer: ok_text and err move route_ out before using it, so later
 * answers do nothing, while the destructor and move assignment reject a route still held.
 */
#include "core/reply.hpp"

#include "core/messages.hpp"

namespace orbin {

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (route_) route_->reject(std::string(messages::kDroppedUnanswered));
    route_ = std::move(other.route_);
  }
  return *this;
}

Reply::~Reply() {
  if (route_) route_->reject(std::string(messages::kDroppedUnanswered));
}

// Invalid UTF-8 in the value becomes U+FFFD instead of making dump throw.
void Reply::ok(const Json& value) { ok_text(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

void Reply::ok_text(std::string json_text) {
  if (!route_) return;
  auto route = std::move(route_);
  route->resolve(std::move(json_text));
}

void Reply::err(std::string error) {
  if (!route_) return;
  auto route = std::move(route_);
  route->reject(std::move(error));
}

}  // namespace orbin
