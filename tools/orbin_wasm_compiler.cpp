// orbin-wasm-compiler BYTES: compiles the WebAssembly component read from standard input for
// the editor's extensions, taking at most BYTES of address space beyond what this process holds
// when it starts, and writes it serialized to standard output (status 0). A component that does
// not compile gives wasmtime's message on standard output (status 1); one that needs more than
// BYTES, status 3 (or an abort, when the allocation that fails is not wasmtime's to report).
//
// The editor runs it for each component it compiles (src/wasm/compile.cpp), so that compiling
// can exhaust only this process, and ends it at its deadline. It dies with the editor.
#include <orbin_capi.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kDoesNotCompile = 1;
constexpr int kUsage = 2;
constexpr int kOutOfMemory = 3;

// The value of a "Name:   N kB" line of /proc/self/status, in bytes; 0 when missing.
std::uint64_t status_bytes(const char* name) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  std::uint64_t kib = 0;
  std::size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, name, length) == 0 && line[length] == ':')
      kib = std::strtoull(line + length + 1, nullptr, 10);
  std::fclose(status);
  return kib * 1024;
}

bool write_all(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(1, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return kUsage;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char* end = nullptr;
  std::uint64_t budget = std::strtoull(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0') return kUsage;

  // What the process holds now (the program and its libraries) is not the component's.
  std::uint64_t limit = status_bytes("VmSize") + budget;
  rlimit address_space{limit, limit};
  if (::setrlimit(RLIMIT_AS, &address_space) != 0) return kUsage;

  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kUsage;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }

  wasm_engine_t* engine = orbin_engine_new();
  wasmtime_component_t* component = nullptr;
  wasm_byte_vec_t serialized;
  wasmtime_error_t* error =
      wasmtime_component_new(engine, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &component);
  if (!error) error = wasmtime_component_serialize(component, &serialized);
  if (error) {
    // Near the limit, the failure is the limit's, whatever wasmtime calls it.
    if (status_bytes("VmPeak") + (std::uint64_t{64} << 20) >= limit) return kOutOfMemory;
    wasm_name_t message;
    wasmtime_error_message(error, &message);
    write_all(reinterpret_cast<const std::uint8_t*>(message.data), message.size);
    return kDoesNotCompile;
  }
  return write_all(reinterpret_cast<const std::uint8_t*>(serialized.data), serialized.size) ? 0 : kUsage;
}
