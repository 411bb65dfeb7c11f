#include "platform/process_cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace orbin::platform {
namespace {

// A process killed by SIGKILL is gone almost at once; this only bounds a kernel that is slow.
constexpr std::chrono::milliseconds kEmptyWait{2000};

bool write_text(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, new lines and backslashes as
// three octal digits after a backslash.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The folder of this process's own version 2 cgroup, or none.
std::optional<std::string> own_cgroup_folder() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::optional<std::string> own;
  for (std::string line; std::getline(cgroups, line);)
    if (line.starts_with("0::")) own = line.substr(3);
  if (!own || own->empty() || own->front() != '/') return std::nullopt;

  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // "ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS"
    auto separator = line.find(" - ");
    if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, separator));
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    root = unescape(root);
    std::string path = *own;
    // Seen from a mount of part of the hierarchy, the cgroup lies below the mount's root.
    if (root != "/") {
      if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) continue;
      path = path.substr(root.size());
    }
    std::string folder = unescape(mount_point);
    if (path != "/") folder += path;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder;
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<ProcessCgroup> ProcessCgroup::create(std::string_view prefix) {
  static const std::optional<std::string> own = own_cgroup_folder();
  if (!own || ::access((*own + "/cgroup.procs").c_str(), W_OK) != 0) return nullptr;
  static std::atomic<unsigned> made{0};
  std::string path =
      *own + "/" + std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1) + 1);
  if (::mkdir(path.c_str(), 0755) != 0) return nullptr;
  if (::access((path + "/cgroup.kill").c_str(), W_OK) != 0 || ::access((path + "/cgroup.procs").c_str(), W_OK) != 0) {
    ::rmdir(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<ProcessCgroup>(new ProcessCgroup(std::move(path)));
}

ProcessCgroup::~ProcessCgroup() {
  kill();
  // A cgroup can only be removed once its last process has gone.
  for (auto until = std::chrono::steady_clock::now() + kEmptyWait;
       ::rmdir(path_.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ProcessCgroup::kill() const { (void)write_text(path_ + "/cgroup.kill", "1"); }

}  // namespace orbin::platform
