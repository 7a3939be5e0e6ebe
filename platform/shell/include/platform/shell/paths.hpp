// The app's own directories (XDG, under "quorvinta") and opening files strictly beneath them.
#pragma once

#include "platform/shell/error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace platform::shell {

struct AppDirs {
  std::filesystem::path data;    // $XDG_DATA_HOME/quorvinta
  std::filesystem::path config;  // $XDG_CONFIG_HOME/quorvinta
  std::filesystem::path cache;   // $XDG_CACHE_HOME/quorvinta
  // From the XDG variables (defaults under $HOME), each joined with `app`.
  static AppDirs xdg(std::string_view app = "quorvinta");
  // All three beneath one root (tests).
  static AppDirs under(const std::filesystem::path& root);
};

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens (creating with mode 0700 when asked) a directory.
Result<Fd> open_directory(const std::filesystem::path& dir, bool create);

// Opens `relative` beneath the directory `dir_fd`: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, so neither "..", absolute paths nor symbolic links lead out of it.
// `no_symlinks` refuses symbolic links altogether (a link may name a file closed to the caller).
Result<Fd> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode = 0, bool no_symlinks = false);

}  // namespace platform::shell
