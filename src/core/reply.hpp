#pragma once
#include <memory>
#include <string>

#include "core/json.hpp"

namespace orbin {

// The platform's one-shot answer channel back to the calling web view.
class ReplyRoute {
 public:
  virtual ~ReplyRoute() = default;
  // `json_text` is the serialised success value.
  virtual void resolve(std::string json_text) = 0;
  // `error` is the error text; the page receives it as a JSON string.
  virtual void reject(std::string error) = 0;
};

// Owns a route and guarantees exactly one answer: a reply dropped unanswered rejects, so no
// promise on the page ever hangs.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::unique_ptr<ReplyRoute> route) : route_(std::move(route)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(const Json& value);
  void ok_text(std::string json_text);
  void err(std::string error);
  bool answered() const { return !route_; }

 private:
  std::unique_ptr<ReplyRoute> route_;
};

}  // namespace orbin
