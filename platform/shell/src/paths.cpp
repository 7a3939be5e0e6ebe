/*
 * Builds an application's data, config and cache paths and opens directories and files as owned
 * descriptors. open_directory() yields a descriptor for a directory, and open_beneath() resolves
 * relative paths against such a descriptor, with the kernel refusing any that lead out of it. Fd
 * closes what it holds when it is destroyed or assigned over.
 */
#include "platform/shell/paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::shell {

namespace {
// An unset, empty or relative variable counts as absent: with XDG_DATA_HOME=data and HOME=/home/u
// the result is /home/u/.local/share.
std::filesystem::path xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / fallback;
}

// Keeps errno for the caller to inspect.
Error errno_error(std::string what) {
  int saved = errno;
  Error e(what + ": " + std::strerror(saved));
  errno = saved;
  return e;
}
}  // namespace

AppDirs AppDirs::xdg(std::string_view app) {
  return {xdg_dir("XDG_DATA_HOME", ".local/share") / app, xdg_dir("XDG_CONFIG_HOME", ".config") / app,
          xdg_dir("XDG_CACHE_HOME", ".cache") / app};
}

AppDirs AppDirs::under(const std::filesystem::path& root) { return {root / "data", root / "config", root / "cache"}; }

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Fd> open_directory(const std::filesystem::path& dir, bool create) {
  if (create) {
    std::error_code ec;
    // An error here is ignored because the mkdir below then fails and reports it. Mode 0700
    // applies to the last directory alone, and one that already exists keeps its mode.
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("cannot create " + dir.string());
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error("cannot open " + dir.string());
  return Fd(fd);
}

Result<Fd> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode, bool no_symlinks) {
  std::string rel(relative);
  // c_str() would end at an embedded NUL, so the kernel would open a shorter name than the caller
  // passed.
  if (rel.empty() || rel.find('\0') != std::string::npos) return Error("bad path");
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // RESOLVE_BENEATH admits a/../b but fails ../b, absolute paths and symlinks that lead outside.
  // Symlinks that stay inside are followed unless no_symlinks is set.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (no_symlinks ? RESOLVE_NO_SYMLINKS : 0);
  long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
  if (fd < 0) return errno_error("cannot open " + rel);
  return Fd(static_cast<int>(fd));
}

}  // namespace platform::shell
