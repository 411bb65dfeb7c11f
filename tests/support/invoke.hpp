#pragma once
// Test support: runs the real orbin-invoke tool as a child process.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orbin::testing {

struct ProcessOutput {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs orbin-invoke with `args`, `stdin_text` on its standard input and `env` ("K=V") added
// to a copy of this process's environment.
ProcessOutput run_invoke(const std::vector<std::string>& args, const std::string& stdin_text = {},
                         const std::vector<std::string>& env = {});

// Runs orbin-invoke with exactly `envp` as its environment (entries passed as they are).
ProcessOutput run_invoke_in_env(const std::vector<std::string>& args, const std::vector<std::string>& envp,
                                const std::string& stdin_text = {});

// The JSON values of a script run's output, one a line.
std::vector<Json> json_lines(std::string_view text);

}  // namespace orbin::testing
