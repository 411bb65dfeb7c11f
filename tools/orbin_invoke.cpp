// orbin-invoke: runs commands through the real dispatcher and state objects without a window.
//   orbin-invoke NAME [ARGS_JSON]     one command; prints {"ok": v} (status 0) or {"err": e} (1)
//   orbin-invoke --script FILE|-      JSON lines: {"cmd","args"}, {"wait_event","timeout_ms"},
//                                     {"sleep_ms"}; events are printed as they are emitted.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/headless_app_host.hpp"
#include "core/json.hpp"
#include "core/json_args.hpp"
#include "platform/hygiene.hpp"

namespace {

using orbin::Json;
using Clock = std::chrono::steady_clock;

// Everything the tool prints, in the order it happened: events and answers.
struct Output {
  enum Kind { Event, Answer } kind;
  std::string name;  // event name
  Json line;         // the JSON line to print
  std::uint64_t call_id = 0;
};

class OutputQueue : public orbin::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    push({Output::Event, std::string(event), Json{{"event", event}, {"payload", payload}}, 0});
  }
  void push(Output item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_all();
  }
  // Waits for the next item until `deadline`; empty on time-out.
  std::optional<Output> pop(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto has_item = [&] { return !items_.empty(); };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, has_item)) return std::nullopt;
    } else {
      ready_.wait(lock, has_item);
    }
    Output item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Output> items_;
};

class QueueRoute : public orbin::ReplyRoute {
 public:
  QueueRoute(OutputQueue& queue, std::uint64_t id) : queue_(queue), id_(id) {}
  void resolve(std::string json_text) override {
    Json value = Json::parse(json_text, nullptr, false);
    queue_.push({Output::Answer, {}, Json{{"ok", value}}, id_});
  }
  void reject(std::string error) override { queue_.push({Output::Answer, {}, Json{{"err", error}}, id_}); }

 private:
  OutputQueue& queue_;
  std::uint64_t id_;
};

void print_line(const Json& line) {
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Dispatches and waits for the answer, printing events that come first. Returns whether the
// answer was a success.
bool run_command(orbin::HeadlessAppHost& host, OutputQueue& queue, std::uint64_t& next_id, const std::string& name,
                 Json args, std::vector<orbin::RepeatedKey> repeated_keys = {}) {
  std::uint64_t id = next_id++;
  host.call(orbin::CommandCall{name, std::move(args), "main", orbin::Reply(std::make_unique<QueueRoute>(queue, id)),
                               std::move(repeated_keys)});
  while (true) {
    auto item = queue.pop(std::nullopt);
    print_line(item->line);
    if (item->kind == Output::Answer && item->call_id == id) return item->line.contains("ok");
  }
}

int malformed(const std::string& why) {
  std::fprintf(stderr, "orbin-invoke: %s\n", why.c_str());
  return 2;
}

int run_script(orbin::HeadlessAppHost& host, OutputQueue& queue, std::istream& in) {
  std::uint64_t next_id = 1;
  std::string text;
  std::size_t line_no = 0;
  while (std::getline(in, text)) {
    ++line_no;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json step = Json::parse(text, nullptr, false);
    if (step.is_discarded() || !step.is_object()) return malformed(fmt::format("line {}: not a JSON object", line_no));
    if (step.contains("cmd")) {
      if (!step["cmd"].is_string()) return malformed(fmt::format("line {}: cmd must be a string", line_no));
      run_command(host, queue, next_id, step["cmd"].get<std::string>(), step.value("args", Json::object()));
    } else if (step.contains("wait_event")) {
      if (!step["wait_event"].is_string())
        return malformed(fmt::format("line {}: wait_event must be a string", line_no));
      std::string wanted = step["wait_event"].get<std::string>();
      auto deadline = Clock::now() + std::chrono::milliseconds(step.value("timeout_ms", 5000));
      while (true) {
        auto item = queue.pop(deadline);
        if (!item) return malformed(fmt::format("line {}: no {} event in time", line_no, wanted));
        print_line(item->line);
        if (item->kind == Output::Event && item->name == wanted) break;
      }
    } else if (step.contains("sleep_ms")) {
      if (!step["sleep_ms"].is_number_unsigned())
        return malformed(fmt::format("line {}: sleep_ms must be a count", line_no));
      auto until = Clock::now() + std::chrono::milliseconds(step["sleep_ms"].get<std::uint64_t>());
      while (auto item = queue.pop(until)) print_line(item->line);
    } else {
      return malformed(fmt::format("line {}: expected cmd, wait_event or sleep_ms", line_no));
    }
  }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: orbin-invoke NAME [ARGS_JSON] | orbin-invoke --script FILE|-\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orbin::platform::apply_process_hygiene();
  if (argc < 2 || argc > 3) return usage();
  std::string first = argv[1];
  OutputQueue queue;
  std::function<int(orbin::HeadlessAppHost&)> body;
  if (first == "--script") {
    if (argc != 3) return usage();
    std::string file = argv[2];
    body = [&queue, file](orbin::HeadlessAppHost& host) {
      if (file == "-") return run_script(host, queue, std::cin);
      std::ifstream in(file);
      if (!in) return malformed("cannot open " + file);
      return run_script(host, queue, in);
    };
  } else {
    Json args = Json::object();
    std::vector<orbin::RepeatedKey> repeated_keys;
    if (argc == 3) {
      auto parsed = orbin::parse_call_arguments(argv[2], &repeated_keys);
      if (!parsed) return malformed("ARGS_JSON is not JSON: " + parsed.error());
      args = std::move(*parsed);
    }
    body = [&queue, first, args, repeated_keys](orbin::HeadlessAppHost& host) {
      std::uint64_t next_id = 1;
      return run_command(host, queue, next_id, first, args, repeated_keys) ? 0 : 1;
    };
  }
  orbin::HeadlessAppHost host(queue, body);
  int status = orbin::run(host);
  std::fflush(stdout);
  // Stores own threads and children that never stop; leave without running destructors.
  std::_Exit(status);
}
