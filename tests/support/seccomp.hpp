#pragma once
// Test support: a seccomp filter on one thread, to meet the system as a container profile
// written before a call existed does.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace orbin::testing {

namespace detail {

// Installs on the calling thread alone (its filter ends with it) a filter that answers openat2
// with `error`, beneath the descriptor `dirfd` alone unless it is negative, and lets every other
// call through. False when the filter did not take.
inline bool install_openat2_refusal(int error, int dirfd) {
  const __u8 to_allow = dirfd < 0 ? 1 : 3;  // the instructions up to the last, which lets a call through
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, to_allow),
  };
  if (dirfd >= 0) {
    // The descriptor is an int: the argument's low word on this little-endian machine.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(dirfd), 0, 1));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Whether openat2 of `path` beneath `dirfd`, as a handle, is answered with `error` (0: opens).
inline bool openat2_answers(int dirfd, const char* path, int error) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd >= 0 ? error == 0 : errno == error;
}

}  // namespace detail

// Installs on the calling thread alone (its filter ends with it) a filter that answers openat2
// with `error` and lets every other call through. False when the filter did not take.
inline bool refuse_openat2_on_this_thread(int error) {
  return detail::install_openat2_refusal(error, -1) && detail::openat2_answers(AT_FDCWD, "/", error);
}

// The same for openat2 beneath the descriptor `dirfd` alone, as the kernel answers for files of
// one folder (EPERM for a write to an immutable file, say) while the call itself works.
inline bool refuse_openat2_beneath_on_this_thread(int dirfd, int error) {
  return detail::install_openat2_refusal(error, dirfd) && detail::openat2_answers(dirfd, ".", error) &&
         detail::openat2_answers(AT_FDCWD, "/", 0);
}

}  // namespace orbin::testing
