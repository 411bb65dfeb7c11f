// Throughput of `sha256_file` (through the dispatcher) and of the gzip compressor behind
// `gzip_compress`, each timed side by side with its peer tool (`sha256sum`, `gzip -6`) on the
// same 200 MB file. Goal: each within 1.3x of the peer's time. Prints one line per pair and
// exits 1 when a goal is missed. Usage: bench_crypto_throughput [MEGABYTES]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "codecs/gzip.hpp"
#include "commands/crypto.hpp"
#include "core/dispatch.hpp"

namespace {

using namespace orbin;
using Clock = std::chrono::steady_clock;

class DiscardRoute : public ReplyRoute {
 public:
  void resolve(std::string) override {}
  void reject(std::string error) override { std::fprintf(stderr, "error: %s\n", error.c_str()); }
};

// Text-like content: words drawn from a small vocabulary, so it compresses as source does.
std::string make_content(std::size_t size) {
  std::mt19937 gen(42);
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    for (int n = 2 + gen() % 9; n > 0; --n) w += static_cast<char>('a' + gen() % 26);
    words.push_back(w);
  }
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[gen() % words.size()];
    out += gen() % 12 == 0 ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

// The best of three runs, in seconds.
double best_of_three(const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Runs the peer with its output drained through a pipe, as a reader of it would.
void run_tool(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  static char buffer[1 << 16];
  while (out && std::fread(buffer, 1, sizeof buffer, out) > 0) {
  }
  if (!out || ::pclose(out) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(2);
  }
}

bool report(const char* ours_name, double ours, const char* peer_name, double peer, double mb) {
  const double ratio = ours / peer;
  std::printf("%-14s %8.1f MB/s   %-10s %8.1f MB/s   time ratio %.2f  %s\n", ours_name, mb / ours, peer_name, mb / peer,
              ratio, ratio <= 1.3 ? "ok" : "OVER 1.3");
  return ratio <= 1.3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  char pattern[] = "/tmp/orbin-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const std::filesystem::path file = dir / "content.txt";
  const std::string content = make_content(megabytes * 1000 * 1000);
  std::ofstream(file, std::ios::binary) << content;

  RecordingEventSink events;
  ManagedState state;
  TaskPool tasks{1};
  AppHandle app{events, state, tasks};
  CommandRegistry registry;
  register_crypto_commands(registry);
  Dispatcher dispatcher{registry, app};

  const double mb = static_cast<double>(content.size()) / 1e6;
  const double sha_ours = best_of_three([&] {
    CommandCall call{"sha256_file", Json{{"path", file.string()}}, "main", Reply(std::make_unique<DiscardRoute>())};
    dispatcher.dispatch(call);
  });
  const double sha_peer = best_of_three([&] { run_tool("sha256sum " + file.string()); });
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  const double gz_ours = best_of_three([&] {
    auto packed = gzip::gzip_bytes(bytes);
    if (!packed) std::exit(2);
  });
  const double gz_peer = best_of_three([&] { run_tool("gzip -6 -c " + file.string()); });

  bool ok = report("sha256_file", sha_ours, "sha256sum", sha_peer, mb);
  ok = report("gzip_compress", gz_ours, "gzip -6", gz_peer, mb) && ok;
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
