/*
 * Puts the test process into a network namespace of its own before the first test, so a child
 * process started later inherits it and its ports are held by nothing outside. The remaining
 * functions serve the test bodies: naming a run, waiting while a program runs, judging its exit.
 * The runtime directory class swaps an environment variable for its lifetime, so it has to be
 * constructed before the program that should inherit the value.
 */
#include "program_support.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace program_testing {

using Quorvinta::testing::Clock;
using Quorvinta::testing::Program;

namespace {

// ---- a network of the test's own ----

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The kernel judges an identity map when it is written, and the stream buffers the text, so a
  // refusal shows only after the flush.
  return static_cast<bool>(out.flush());
}

// Moves this process into a new network namespace with its loopback up. As root (CI) the
// namespace is made directly; otherwise a user namespace that maps this user to root in it
// grants the right. An empty string, or why it could not be made.
std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // The second unshare overwrites errno, and the message reports both failures. The ids are also
    // read first: inside the new user namespace they read as the overflow id until mapped.
    const int direct = errno;
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWNET): ") + std::strerror(direct) +
             "; with a user namespace: " + std::strerror(errno);
    }
    // Order matters: without privilege, gid_map is refused until setgroups is denied. For uid 1000
    // the map reads "0 1000 1": root inside is 1000 outside, for one id.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "the user namespace's identity map could not be written";
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // A new namespace's loopback starts down. The current flags are read first so that only IFF_UP
  // is added to them.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  return up ? std::string() : std::string("loopback not brought up: ") + std::strerror(err);
}

class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string failure = enter_own_network();
    ASSERT_TRUE(failure.empty()) << "no network namespace of the test's own: " << failure;
  }
};

// Registered during static initialisation, ahead of RUN_ALL_TESTS; googletest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const own_network = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

}  // namespace

// Callable only while a test runs, as the test info is null otherwise. Parameterised names contain
// slashes: "A/B.C/0" becomes "A_B.C_0".
std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (auto& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

void expect_clean_exit(Program& program, std::string_view why) {
  auto status = program.wait_exit(kExitLimit);
  ASSERT_TRUE(status.has_value()) << "still running " << kExitLimit.count() << " s after " << why << "\n"
                                   << program.output();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                  << program.output();
  // Death by signal gives -1, so it fails here too.
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << program.output();
  EXPECT_NE(program.output().find("Exiting app"), std::string::npos) << program.output();
  // The sanitizers' reports (a leak at the exit, an error on the way) and their summaries.
  for (std::string_view report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(program.output().find(report), std::string::npos) << program.output();
  }
}

void run_for(Program& program, Clock::duration span) {
  (void)program.wait_for_output("\x01 never written \x01", span);
}

RuntimeDir::RuntimeDir() {
  char dir_template[] = "/tmp/quorvinta-program-runtime-XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array. On failure the path stays empty
  // and the environment is untouched.
  if (::mkdtemp(dir_template) != nullptr) path_ = dir_template;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  if (old != nullptr) previous_ = old;
  if (!path_.empty()) ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

RuntimeDir::~RuntimeDir() {
  if (previous_) {
    ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> RuntimeDir::left() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quorvinta-")) names.push_back(name);
  }
  return names;
}

}  // namespace program_testing
