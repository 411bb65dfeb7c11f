/*
 * Starts the tool with three pipes, feeds its input and collects both outputs at once, then reaps
 * it and reports its status. run_invoke only builds the merged environment and passes it to
 * run_invoke_in_env, which does the rest.
 */
#include "support/invoke.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/build_paths.hpp"

extern char** environ;

namespace orbin::testing {
namespace {

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

}  // namespace

ProcessOutput run_invoke(const std::vector<std::string>& args, const std::string& stdin_text,
                         const std::vector<std::string>& env) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool overridden = false;
    // Compares names with their "=", so an override "PATH=x" replaces "PATH=/bin" but leaves
    // "PATHS=1" alone.
    for (const auto& o : env) overridden |= entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1);
    if (!overridden) env_s.push_back(entry);
  }
  env_s.insert(env_s.end(), env.begin(), env.end());
  return run_invoke_in_env(args, env_s, stdin_text);
}

ProcessOutput run_invoke_in_env(const std::vector<std::string>& args, const std::vector<std::string>& envp_in,
                                const std::string& stdin_text) {
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the copies made as 0, 1 and 2. If it inherited in[1], its
  // input would never end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argv_s{build_paths::invoke};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change until the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s = envp_in;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends; while it held a write end, drain would never see the end of
  // the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  ProcessOutput result;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    // status stays -1 here, which sets a failed start apart from an exit code.
    result.err = std::strerror(rc);
    return result;
  }
  // Input, output and errors move on separate threads, because a child blocked on one full pipe
  // would otherwise stall the others.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < stdin_text.size()) {
      ssize_t n = write(in[1], stdin_text.data() + done, stdin_text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(in[1]);
  });
  std::thread err_reader([&] { result.err = drain(err[0]); });
  result.out = drain(out[0]);
  err_reader.join();
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported as a shell does it: signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<Json> json_lines(std::string_view text) {
  std::vector<Json> values;
  std::size_t start = 0;
  while (start < text.size()) {
    // min turns "not found" into the text's end, so a last line without a newline still counts and
    // a final newline adds no extra value.
    auto end = std::min(text.find('\n', start), text.size());
    values.push_back(Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return values;
}

}  // namespace orbin::testing
