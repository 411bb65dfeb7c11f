#pragma once
// Benchmark support: a reply route that keeps the answer's text, for calls through the real
// dispatcher.
#include <string>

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

}  // namespace orbin::bench
