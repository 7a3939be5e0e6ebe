// RealtimeKit asked for real: a private dbus-daemon stands in for the system bus, and a small GDBus service in this
// process answers as org.freedesktop.RealtimeKit1 does (and applies what it grants, from a thread that may). The
// requesting thread is refused by the kernel, so the grants come from the service.
#include "shared_lib/application_loop/testing/refused_scheduling.hpp"
#include "shared_lib/application_loop/thread_scheduling.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program; the daemon is started with this
// process's environment.
extern char** environ;

using namespace std::chrono_literals;
using namespace shared_lib::application_loop;
using shared_lib::application_loop::testing::RefusedScheduling;

namespace {

// The signatures here have to agree with the handlers below: "t" and "u" or "i" with the formats
// "(tu)" and "(ti)", and the property types with the variants returned. GDBus turns away calls
// that do not match, so the handlers need not check.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadRealtime"><arg name="thread" type="t" direction="in"/><arg name="priority" type="u" direction="in"/></method>
    <method name="MakeThreadHighPriority"><arg name="thread" type="t" direction="in"/><arg name="priority" type="i" direction="in"/></method>
    <property name="MaxRealtimePriority" type="i" access="read"/>
    <property name="MinNiceLevel" type="i" access="read"/>
    <property name="RTTimeUSecMax" type="x" access="read"/>
  </interface>
</node>)";

// A dbus-daemon of this test alone, listening on a socket in a temporary directory.
class PrivateBus {
 public:
  // Writes the configuration, starts the daemon and waits up to 10 s for its socket to appear. A
  // failure does not throw; it shows as ready() being false.
  PrivateBus() {
    // The process ID keeps test processes that run at the same time apart.
    dir_ = std::filesystem::temp_directory_path() / ("quorvinta-bus-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is started to read it.
    std::ofstream(dir_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                        "<busconfig><type>session</type><listen>"
                                     << address_
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                        "</policy></busconfig>\n";
    // Kept in a named string because argv points into its buffer until the spawn call has
    // returned.
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    // With --nofork the spawned process stays the daemon itself, so pid_ is the process to signal
    // and wait for. The list has to end in a null pointer.
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>(config.c_str()),
                            const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (pid_ > 0 && !std::filesystem::exists(socket) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(5ms);
    ready_ = pid_ > 0 && std::filesystem::exists(socket);
  }
  ~PrivateBus() {
    // The check matters beyond tidiness: kill() with a pid of -1 signals every process the caller
    // may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, and makes sure the daemon has ended before its directory is removed.
      waitpid(pid_, nullptr, 0);
    }
    // The overload taking an error code reports a failed removal without throwing, as a destructor
    // should not throw.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// What the service advertises through its three properties. The tests expect the requests to stay
// within these values.
struct Limits {
  int max_realtime_priority;
  int min_nice_level;
  std::int64_t rttime_usec_max;
};

// The stand-in service, on a thread and main context of its own.
class FakeRealtimeKit {
 public:
  struct Call {
    std::string method;
    pid_t thread;
    int value;
    rlim_t rttime;  // the process's RLIMIT_RTTIME when the call came
  };

  // The thread is started in the body, once all members are initialised, since serve() uses them.
  // The promise moves into the thread and reports whether the setup worked.
  FakeRealtimeKit(const std::string& address, Limits limits) : limits_(limits) {
    std::promise<bool> up;
    auto started = up.get_future();
    thread_ = std::thread([this, address, up = std::move(up)]() mutable { serve(address, up); });
    ready_ = started.wait_for(10s) == std::future_status::ready && started.get();
  }
  ~FakeRealtimeKit() {
    // loop_ stays null when the setup failed; serve() then returns by itself and only the join is
    // left.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return ready_; }
  // Returns a copy taken under the lock, because the service thread appends to the list.
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void serve(const std::string& address, std::promise<bool>& up) {
    GMainContext* context = g_main_context_new();
    // GDBus dispatches calls to a registered object in the context that was the thread's default
    // at registration, so this has to come before the object is registered. Otherwise the loop
    // below would not serve them.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    bool ok = bus && node;
    if (ok) {
      GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.RealtimeKit1", 0u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = owned != nullptr;
      if (owned) g_variant_unref(owned);
    }
    static const GDBusInterfaceVTable vtable{&FakeRealtimeKit::method_call, &FakeRealtimeKit::get_property, nullptr, {}};
    // `this` is passed as user data and comes back as `data` in both static callbacks.
    ok = ok && g_dbus_connection_register_object(bus, "/org/freedesktop/RealtimeKit1", node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr) != 0;
    if (error) g_error_free(error);
    // Set before the promise is fulfilled, so a constructor that sees the setup succeed also sees
    // the loop pointer its destructor will need.
    if (ok) loop_ = g_main_loop_new(context, FALSE);
    up.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (loop_) g_main_loop_unref(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      // Closing the connection releases the well-known name on the bus, so the service of the next
      // case can take it.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Runs on the service thread and makes the scheduling change itself, with this process's
  // privileges. The requester's thread ID comes as an argument.
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeRealtimeKit*>(data);
    guint64 thread = 0;
    int value = 0;
    bool applied = false;
    rlimit rttime{};
    // Resource limits belong to the whole process, so reading the limit on this thread shows what
    // the requesting thread has set.
    getrlimit(RLIMIT_RTTIME, &rttime);
    if (g_str_equal(method, "MakeThreadRealtime")) {
      guint32 priority = 0;
      g_variant_get(parameters, "(tu)", &thread, &priority);
      value = static_cast<int>(priority);
      sched_param param{};
      param.sched_priority = value;
      // As the real service: only a process whose real-time CPU time is limited.
      applied = rttime.rlim_max != RLIM_INFINITY &&
                sched_setscheduler(static_cast<pid_t>(thread), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
    } else {
      // The interface declares only two methods, so anything other than MakeThreadRealtime is
      // MakeThreadHighPriority.
      gint32 nice = 0;
      g_variant_get(parameters, "(ti)", &thread, &nice);
      value = nice;
      // On Linux a thread ID given with PRIO_PROCESS changes that one thread and not the whole
      // process.
      applied = setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0;
    }
    {
      std::lock_guard lk(self->mu_);
      // Recorded before the reply goes out and whether or not the change was applied, so a
      // requester that has its answer can count on the call being listed.
      self->calls_.push_back({method, static_cast<pid_t>(thread), value, rttime.rlim_max});
    }
    if (applied)
      g_dbus_method_invocation_return_value(invocation, nullptr);
    else
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "refused");
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer data) {
    const Limits& l = static_cast<FakeRealtimeKit*>(data)->limits_;
    if (g_str_equal(name, "MaxRealtimePriority")) return g_variant_new_int32(l.max_realtime_priority);
    if (g_str_equal(name, "MinNiceLevel")) return g_variant_new_int32(l.min_nice_level);
    // RTTimeUSecMax is the one declared property left, and it is 64 bits wide, unlike the other
    // two.
    return g_variant_new_int64(l.rttime_usec_max);
  }

  Limits limits_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ready_ = false;
  std::mutex mu_;
  std::vector<Call> calls_;
};

struct Case {
  const char* name;
  Limits limits;
  ThreadScheduling expected;
  std::vector<std::string> methods;
};

TEST(RealtimeKit, ARefusedThreadGetsWhatTheServiceGrantsWithinItsLimits) {
  if (geteuid() != 0) GTEST_SKIP() << "the stand-in service needs the privilege to apply its grants";
  PrivateBus bus;
  ASSERT_TRUE(bus.ready()) << "dbus-daemon did not start";
  rlimit rttime_before{};
  // Asking for a real-time policy is expected to lower this process-wide limit, so the old value
  // is kept to be put back after each case.
  getrlimit(RLIMIT_RTTIME, &rttime_before);
  const std::vector<Case> cases{
      {"real-time, at the service's lower maximum",
       {5, -5, 150'000},
       {SchedulingClass::realtime, SCHED_RR, 5, true},
       {"MakeThreadRealtime"}},
      {"no real-time priority: a raised nice value, at the service's least nice level",
       {0, -5, 150'000},
       {SchedulingClass::raised_nice, 0, -5, true},
       {"MakeThreadHighPriority"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRealtimeKit kit(bus.address(), c.limits);
    ASSERT_TRUE(kit.ready()) << "the stand-in service did not start";
    ThreadScheduling got;
    pid_t tid = 0;
    // Neither start value is a real result: -1 is no policy, and nice values end at 19.
    int policy = -1, nice = 99;
    // Each case gets a new thread, so the scheduling it is granted ends with it and does not reach
    // the test thread or the next case. The join comes before the results are read.
    std::thread([&] {
      // Lives until the end of the thread's function, so it covers both the tuning and the reading
      // back of the result.
      RefusedScheduling refusal(bus.address());
      tid = gettid();
      got = tune_media_thread();
      // The kernel reports the reset-on-fork flag together with the policy, so it is masked out
      // before the comparison with SCHED_RR.
      policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
      nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    }).join();
    EXPECT_EQ(got.klass, c.expected.klass);
    EXPECT_EQ(got.policy, c.expected.policy);
    EXPECT_EQ(got.level, c.expected.level);
    EXPECT_TRUE(got.via_realtime_kit);
    if (c.expected.klass == SchedulingClass::realtime)
      EXPECT_EQ(policy, SCHED_RR);
    else
      EXPECT_EQ(nice, c.expected.level);
    const auto calls = kit.calls();
    // The exact number matters: with a maximum priority of 0, the second case must go straight to
    // the nice value without a real-time request first.
    ASSERT_EQ(calls.size(), c.methods.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].method, c.methods[i]);
      EXPECT_EQ(calls[i].thread, tid);
      EXPECT_EQ(calls[i].value, c.expected.level);
      // The limit the service requires was in place when it was asked for a real-time policy.
      if (calls[i].method == "MakeThreadRealtime") {
        // The recorded value is the hard limit, so in the first case it has to be exactly 150,000
        // us.
        EXPECT_EQ(calls[i].rttime, rlim_t(c.limits.rttime_usec_max));
      }
    }
    // Without this the second case would begin with the limit left by the first. Raising a hard
    // limit again takes privilege, which the check for root at the top ensures.
    setrlimit(RLIMIT_RTTIME, &rttime_before);
  }
}

}  // namespace
