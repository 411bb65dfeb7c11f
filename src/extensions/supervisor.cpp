#include "extensions/supervisor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <thread>

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "extensions/discovery.hpp"
#include "extensions/folders.hpp"
#include "extensions/node_runtime.hpp"
#include "platform/file_io.hpp"
#include "platform/random.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {
namespace extensions {
namespace {

// A port number only when the JSON reader saw an unsigned integer: "5000.0", "-0" and "5e3"
// are not ports.
struct PortNumber {
  std::uint16_t value = 0;
};

}  // namespace
}  // namespace extensions

template <>
struct json_read::Reader<extensions::PortNumber> {
  static Result<extensions::PortNumber> read(const Json& v) {
    if (!v.is_number_unsigned()) return fail(invalid_type(v, "u16"));
    if (v.get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) return fail(invalid_value(v, "u16"));
    return extensions::PortNumber{static_cast<std::uint16_t>(v.get<std::uint64_t>())};
  }
};

namespace extensions {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct PortMessage {
  PortNumber port;
  static constexpr std::string_view record_name = "PortMessage";
  static constexpr auto record_fields = std::make_tuple(json_read::field("port", &PortMessage::port));
};

// The supervisor lock is held while the first line is read; a host that writes megabytes
// without a line break is not a host.
constexpr std::size_t kFirstLineLimit = std::size_t{1} << 20;
constexpr std::size_t kReadBuffer = 8192;
// Longer stderr lines are cut: the reader only has to keep the pipe drained.
constexpr std::size_t kLogLineLimit = std::size_t{1} << 20;
// Linux refuses a single environment string (name, "=", value, NUL) longer than this.
constexpr std::size_t kEnvironmentStringLimit = 128 * 1024;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Bytes up to and including the first line feed, or to the end of the stream, within `bound`.
Result<std::string> read_first_line(int fd, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::string line;
  char buffer[kReadBuffer];
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(fmt::format("timed out after {}", duration_text(bound)));
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (ready == 0) continue;  // the deadline check above answers
    auto n = platform::read_once(fd, buffer);
    if (!n) {
      if (n.error() == EAGAIN) continue;
      return fail(os_error_text(n.error()));
    }
    if (*n == 0) break;
    std::string_view chunk(buffer, *n);
    if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
    if (line.size() > kFirstLineLimit) return fail(fmt::format("no line break in the first {} bytes", kFirstLineLimit));
  }
  if (auto valid = utf8::require_valid(line); !valid) return fail(valid.error());
  return line;
}

// Drains the host's standard error into the log, line by line, until the host is gone.
void drain_stderr(platform::UniqueFd fd) {
  std::string line;
  bool cut = false;
  char buffer[kReadBuffer];
  auto emit = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (utf8::is_valid(line)) log::info(log::kExtHost, "{}", line);
    line.clear();
    cut = false;
  };
  while (true) {
    auto n = platform::read_once(fd.get(), buffer);
    if (!n || *n == 0) break;
    std::string_view chunk(buffer, *n);
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      if (!cut) line.append(chunk.substr(0, lf));
      if (line.size() > kLogLineLimit) {
        line.resize(kLogLineLimit);
        cut = true;
      }
      if (lf == std::string_view::npos) break;
      emit();
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!line.empty()) emit();
}

// Ends a child that the supervisor will not hold, and reaps it.
void end_child(platform::Child& child) {
  // The pid alone: processes the host started are left alone. The handle has not reaped the
  // child, so the pid cannot have been reused.
  (void)child.send_signal(SIGKILL, platform::SignalScope::Process);
  // Only the reaping matters: the status of a killed child says nothing.
  (void)child.wait();
}

// Writes the document to a file only this user can read; the error is the OS cause.
Result<fs::path> write_private_file(const fs::path& file, std::string_view text) {
  (void)platform::make_folders(file.parent_path().native());
  auto fd = platform::open_file(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(fd.error());
  if (auto written = platform::write_all(fd->get(), text); !written) return fail(written.error());
  return file;
}

}  // namespace

Result<std::uint16_t> parse_port_message(std::string_view line) {
  std::string_view text = unicode::trim_white_space(line);
  int ports = 0;
  Json::parser_callback_t count_ports = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "port") ++ports;
    return true;
  };
  auto doc = parse_json(text, count_ports);
  if (!doc) return fail(doc.error());
  if (doc->is_object() && ports > 1) return fail("duplicate field `port`");
  auto message = json_read::read<PortMessage>(*doc);
  if (!message) return fail(message.error());
  return message->port.value;
}

Json platform_status(const AppHandle& app, ExtensionPlatformSupervisor& supervisor) {
  ExtensionHostSnapshot s = supervisor.snapshot();
  const ExtensionPlatformSettings& settings = settings_of(app);
  std::size_t count = discover_extensions(settings, extension_search_paths(settings)).size();
  Json status = Json::object();
  status["extensionCount"] = count;
  status["port"] = json_or_null(s.port);
  status["restartCount"] = s.restart_count;
  status["running"] = s.running;
  status["sessionId"] = json_or_null(s.session_id);
  status["totalCrashes"] = s.total_crashes;
  status["uptimeSecs"] = json_or_null(s.uptime_secs);
  return status;
}

}  // namespace extensions

Result<std::uint16_t> ExtensionPlatformSupervisor::start(const AppHandle& app) {
  std::lock_guard lock(mutex_);
  return start_locked(app);
}

Result<std::uint16_t> ExtensionPlatformSupervisor::start_locked(const AppHandle& app) {
  namespace ext = extensions;
  namespace fs = std::filesystem;
  if (host_) {
    auto status = host_->child->try_status();
    if (!status || !*status) return host_->port;
    // Any exit, a clean one included, is a crash: the host is meant to run until stopped.
    if (total_crashes_ < std::numeric_limits<std::uint32_t>::max()) ++total_crashes_;
    host_.reset();
  }

  const ext::ExtensionPlatformSettings& settings = ext::settings_of(app);
  auto runtime = ext::resolve_node_runtime(settings);
  if (!runtime) return fail(runtime.error());
  fs::path script = ext::extension_host_script(settings);
  if (!ext::path_exists(script)) return fail(fmt::format("extension host script not found at {}", script.string()));

  fs::path user_dir = ext::user_extensions_dir(settings);
  fs::path builtin_dir = ext::builtin_extensions_dir(settings);
  fs::path storage_dir = ext::global_storage_dir(settings);
  std::vector<fs::path> roots = ext::extension_search_paths(settings);
  std::vector<ext::ExtensionManifest> manifests = ext::discover_extensions(settings, roots);
  // The bootstrap warns about the extensions passed over; the host is never handed them.
  std::vector<std::string> passed_over;
  ext::ExtensionHostInitData init_data =
      ext::build_init_data(settings, ext::host_extension_descriptions(settings, manifests, passed_over));
  std::string session_id = platform::uuid_v4();

  log::info(log::kExtHost, "extensions directory: {}", user_dir.string());
  log::info(log::kExtHost, "builtin extensions directory: {}", builtin_dir.string());
  log::info(log::kExtHost, "extension runtime: {} ({})", runtime->path, runtime->source);
  log::info(log::kExtHost, "discovered {} extensions across {} search paths", manifests.size(), roots.size());

  auto init_text = ext::init_data_text(init_data);
  if (!init_text) return fail(fmt::format("failed to serialize init data: {}", init_text.error()));
  std::string roots_text;
  try {
    Json list = Json::array();
    for (const fs::path& root : roots) list.push_back(ext::path_text(root));
    roots_text = list.dump();
  } catch (const Json::exception& e) {
    return fail(fmt::format("failed to encode search paths: {}", e.what()));
  }

  platform::SpawnSpec spec;
  spec.program = runtime->path;
  spec.args = {"--max-old-space-size=3072", script.string()};
  spec.base = &settings.environment;
  if (settings.working_dir) spec.cwd = settings.working_dir->string();
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = platform::Stdio::Pipe;
  spec.env = {{"ORBIN_EXTENSIONS_DIR", user_dir.string()},
              {"ORBIN_BUILTIN_EXTENSIONS_DIR", builtin_dir.string()},
              {"ORBIN_GLOBAL_STORAGE_DIR", storage_dir.string()},
              {"ORBIN_EXTENSION_SEARCH_PATHS", roots_text}};
  const auto not_spawned = [](const std::string& cause) {
    return fail(fmt::format("failed to spawn extension host: {}", cause));
  };
  // A document too large for one environment string travels in a private file instead.
  std::optional<fs::path> init_file;
  if (std::string_view("ORBIN_INIT_DATA=").size() + init_text->size() + 1 > ext::kEnvironmentStringLimit) {
    auto written = ext::write_private_file(
        ext::orbin_data_dir(settings) / "data" / fmt::format("init-data-{}.json", session_id), *init_text);
    if (!written) return not_spawned(written.error());
    init_file = *written;
    spec.env.emplace_back("ORBIN_INIT_DATA", R"({"initDataFile":true})");
    spec.env.emplace_back("ORBIN_INIT_DATA_FILE", init_file->string());
  } else {
    spec.env.emplace_back("ORBIN_INIT_DATA", *init_text);
  }
  spec.env.emplace_back("ORBIN_SESSION_ID", session_id);
  spec.env.emplace_back("NODE_ENV", "production");

  auto spawned = platform::spawn(spec);
  auto forget_init_file = [&] {
    if (init_file) (void)platform::Folder::current().remove_file(init_file->native());
  };
  if (!spawned) {
    forget_init_file();
    return not_spawned(spawned.error());
  }
  platform::Child& child = *spawned->child;
  auto abandon = [&](std::string error) {
    ext::end_child(child);
    forget_init_file();
    return fail(std::move(error));
  };
  if (!spawned->stdout_pipe) return abandon("failed to capture extension host stdout");
  auto line = ext::read_first_line(spawned->stdout_pipe.get(), settings.port_wait);
  // The host has read its data by the time it reports, or will never read it.
  forget_init_file();
  if (!line) return abandon(fmt::format("failed to read extension host port: {}", line.error()));
  auto port = ext::parse_port_message(*line);
  if (!port) return abandon(fmt::format("bad port message: {}", port.error()));
  spawned->stdout_pipe.reset();
  if (spawned->stderr_pipe) std::thread(ext::drain_stderr, std::move(spawned->stderr_pipe)).detach();

  log::info(log::kExtHost, "extension host started on port {} (session={})", *port, session_id);
  host_ = Host{std::move(spawned->child),
               std::move(spawned->stdin_pipe),
               std::move(session_id),
               std::move(init_data),
               std::move(manifests),
               std::chrono::steady_clock::now(),
               1,
               *port};
  return *port;
}

void ExtensionPlatformSupervisor::stop() {
  std::lock_guard lock(mutex_);
  if (!host_) return;
  extensions::end_child(*host_->child);
  log::info(log::kExtHost, "[ext-host] stopped");
  host_.reset();
}

Result<std::uint16_t> ExtensionPlatformSupervisor::restart(const AppHandle& app) {
  stop();
  return start(app);
}

ExtensionHostSnapshot ExtensionPlatformSupervisor::snapshot() {
  std::lock_guard lock(mutex_);
  ExtensionHostSnapshot s;
  s.total_crashes = total_crashes_;
  if (!host_) return s;
  s.running = true;
  s.port = host_->port;
  s.session_id = host_->session_id;
  s.uptime_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - host_->started).count());
  s.restart_count = host_->restart_count;
  return s;
}

}  // namespace orbin
