#pragma once
// Shared by the crypto command tests: a dispatcher over the crypto module alone, temp folders
// and running the independent tools the results are checked against.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "commands/crypto.hpp"
#include "support/byte_json.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace orbin::testing {

class CryptoCommands : public ::testing::Test {
 protected:
  Answer call(const std::string& name, const Json& args) { return commands_.call(name, args); }
  Json ok(const std::string& name, const Json& args) { return commands_.ok(name, args); }
  std::string err(const std::string& name, const Json& args) { return commands_.err(name, args); }

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    auto p = path(name);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  CommandHarness commands_;
  TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
};

inline std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Runs a shell command; answers its standard output, or fails the test on a non-zero status.
inline std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command;
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string bytes_of(const Json& a) {
  std::string s;
  for (const auto& v : a) s += static_cast<char>(v.get<int>());
  return s;
}

}  // namespace orbin::testing
