// orbin-invoke: runs commands through the real dispatcher and state objects without a window.
//   orbin-invoke NAME [ARGS_JSON]     one command; prints {"ok": v} (status 0) or {"err": e} (1)
//   orbin-invoke --script FILE|-      JSON lines: {"cmd","args"}, {"wait_event","timeout_ms"},
//                                     {"sleep_ms"}; events are printed as they are emitted. A
//                                     wait_event step is met by a matching event printed since
//                                     the previous wait step (an event may come before the answer
//                                     of the command that caused it), else by the next one.
// An answer's JSON text is printed as the command wrote it, never parsed again.
#include <algorithm>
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
#include <vector>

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
  std::string text;  // the line to print; for a success, the answer's own text
  bool ok = false;   // a success, printed as {"ok":` + text + `}
  std::uint64_t call_id = 0;
};

std::string json_line(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::replace); }

class OutputQueue : public orbin::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    push({Output::Event, std::string(event), json_line(Json{{"event", event}, {"payload", payload}})});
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
  void resolve(std::string json_text) override { queue_.push({Output::Answer, {}, std::move(json_text), true, id_}); }
  void reject(std::string error) override {
    queue_.push({Output::Answer, {}, json_line(Json{{"err", error}}), false, id_});
  }

 private:
  OutputQueue& queue_;
  std::uint64_t id_;
};

// Prints one item; the names of the events printed since the last wait step are kept in
// `since_wait`.
class Printer {
 public:
  void print(const Output& item) {
    if (item.ok) std::fputs("{\"ok\":", stdout);
    std::fwrite(item.text.data(), 1, item.text.size(), stdout);
    std::fputs(item.ok ? "}\n" : "\n", stdout);
    std::fflush(stdout);
    if (item.kind == Output::Event) since_wait_.push_back(item.name);
  }
  // Whether an event named `name` was printed since the last wait step.
  bool printed_since_wait(const std::string& name) const {
    return std::find(since_wait_.begin(), since_wait_.end(), name) != since_wait_.end();
  }
  void wait_step_done() { since_wait_.clear(); }

 private:
  std::vector<std::string> since_wait_;
};

// Dispatches and waits for the answer, printing events that come first. Returns whether the
// answer was a success.
bool run_command(orbin::HeadlessAppHost& host, OutputQueue& queue, Printer& printer, std::uint64_t& next_id,
                 const std::string& name, Json args, std::vector<orbin::RepeatedKey> repeated_keys = {}) {
  std::uint64_t id = next_id++;
  host.call(orbin::CommandCall{name, std::move(args), "main", orbin::Reply(std::make_unique<QueueRoute>(queue, id)),
                               std::move(repeated_keys)});
  while (true) {
    auto item = queue.pop(std::nullopt);
    printer.print(*item);
    if (item->kind == Output::Answer && item->call_id == id) return item->ok;
  }
}

int malformed(const std::string& why) {
  std::fprintf(stderr, "orbin-invoke: %s\n", why.c_str());
  return 2;
}

int run_script(orbin::HeadlessAppHost& host, OutputQueue& queue, std::istream& in) {
  std::uint64_t next_id = 1;
  Printer printer;
  std::string text;
  std::size_t line_no = 0;
  while (std::getline(in, text)) {
    ++line_no;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json step = Json::parse(text, nullptr, false);
    if (step.is_discarded() || !step.is_object()) return malformed(fmt::format("line {}: not a JSON object", line_no));
    if (step.contains("cmd")) {
      if (!step["cmd"].is_string()) return malformed(fmt::format("line {}: cmd must be a string", line_no));
      run_command(host, queue, printer, next_id, step["cmd"].get<std::string>(), step.value("args", Json::object()));
    } else if (step.contains("wait_event")) {
      if (!step["wait_event"].is_string())
        return malformed(fmt::format("line {}: wait_event must be a string", line_no));
      std::string wanted = step["wait_event"].get<std::string>();
      auto deadline = Clock::now() + std::chrono::milliseconds(step.value("timeout_ms", 5000));
      bool met = printer.printed_since_wait(wanted);
      while (!met) {
        auto item = queue.pop(deadline);
        if (!item) return malformed(fmt::format("line {}: no {} event in time", line_no, wanted));
        printer.print(*item);
        met = item->kind == Output::Event && item->name == wanted;
      }
      printer.wait_step_done();
    } else if (step.contains("sleep_ms")) {
      if (!step["sleep_ms"].is_number_unsigned())
        return malformed(fmt::format("line {}: sleep_ms must be a count", line_no));
      auto until = Clock::now() + std::chrono::milliseconds(step["sleep_ms"].get<std::uint64_t>());
      while (auto item = queue.pop(until)) printer.print(*item);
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
      Printer printer;
      return run_command(host, queue, printer, next_id, first, args, repeated_keys) ? 0 : 1;
    };
  }
  orbin::HeadlessAppHost host(queue, body);
  int status = orbin::run(host);
  std::fflush(stdout);
  // Stores own threads and children that never stop; leave without running destructors.
  std::_Exit(status);
}
