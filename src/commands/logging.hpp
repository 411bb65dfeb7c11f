#pragma once
// Loggers the front end registers, keyed by "log-{name}-{counter}".

namespace orbin {

class LoggerStore {
 public:
  LoggerStore() = default;
};

}  // namespace orbin
