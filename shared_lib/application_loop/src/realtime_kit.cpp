/*
 * Asks RealtimeKit over the system bus for a real-time policy or a raised nice value for a thread.
 * connect opens a connection that the object then owns, and the property reads and grant requests
 * block on it, each for at most the time-out given to connect. Failures come back as errors, so a
 * caller can fall back to something else. limit_realtime_cpu needs no connection, but belongs
 * before make_thread_realtime: the service refuses a process whose real-time CPU time is not
 * limited.
 */
#include "shared_lib/application_loop/realtime_kit.hpp"

#include <gio/gio.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace shared_lib::application_loop {

namespace {

// Serves as the bus name and also as the interface name of the methods and properties.
constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";

// Takes ownership of error and frees it once its text is copied, so callers must not touch it
// afterwards. A null error is accepted and reads "no reply".
errors::ApplicationError refused(const std::string& what, GError* error) {
  std::string message = what + ": " + (error ? error->message : "no reply");
  if (error) g_error_free(error);
  // Not logged here: a desktop without the service is ordinary, the caller decides how loud to be.
  return errors::ApplicationError::generic(errors::ErrorCode::Error, message);
}

// Where an asynchronous connect reports, on the connecting thread's private main context.
struct Connecting {
  // After the finish call either connection holds a reference the receiver must release, or error
  // is set.
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  bool done = false;
};

// Runs inside connect's own iteration of the context, on the same thread, so the plain done flag
// needs no lock.
void connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connecting*>(data);
  c->connection = g_dbus_connection_new_for_address_finish(result, &c->error);
  c->done = true;
}

// Cancelling does not end the wait by itself: it makes the pending connect finish with an error,
// connected then sets done, and the loop in connect leaves. The source removes itself after firing
// once.
gboolean give_up(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<RealtimeKit> RealtimeKit::connect(std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return refused("No system bus address", error);
  // A private connection on a private main context: the process's shared system-bus connection
  // (and its exit-on-close) stays untouched, and the time-out holds for connecting as well.
  GMainContext* context = g_main_context_new();
  // An asynchronous call reports to the context that is the thread's default when it starts, so
  // this push has to come before the connect; otherwise the loop below would wait on a context
  // that never gets the callback.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  // Lives on this stack frame while the callback holds its address, so the function must not leave
  // before done is set, not even on a time-out.
  Connecting c;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, connected, &c);
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(timer, give_up, cancellable, nullptr);
  g_source_attach(timer, context);
  while (!c.done) g_main_context_iteration(context, TRUE);
  // Destroying detaches the timer if it has not fired, and the unref drops this function's own
  // reference. Only then is the cancellable released, since the timer holds a bare pointer to it.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  // Copied because the error message below still needs the address after it is freed.
  const std::string where = address;
  g_free(address);
  if (!c.connection) return refused("No system bus at " + where, c.error);
  return RealtimeKit(c.connection, timeout);
}

RealtimeKit::RealtimeKit(GDBusConnection* connection, std::chrono::milliseconds timeout)
    : connection_(connection), timeout_(timeout) {}

// The source is left with a null connection, so only one destructor closes it. A moved-from object
// may be destroyed but not asked anything.
RealtimeKit::RealtimeKit(RealtimeKit&& other) noexcept : connection_(other.connection_), timeout_(other.timeout_) {
  other.connection_ = nullptr;
}

RealtimeKit::~RealtimeKit() {
  if (!connection_) return;
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// Reads one property through the standard Properties interface. The call does not start the
// service, so one that is not running gives an error.
Result<std::int64_t> RealtimeKit::property(const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, kService, kPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kService, name),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout_.count()), nullptr, &error);
  if (!reply) return refused(std::string("RealtimeKit property ") + name, error);
  // The reply is a tuple around a variant. Unpacking it yields a separate reference to the inner
  // value, which therefore outlives the reply and is released on its own.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  // Both integer widths are accepted and widened to 64 bits; another type becomes an error instead
  // of a misread number.
  std::int64_t out = 0;
  bool known = true;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
    out = g_variant_get_int32(value);
  else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
    out = g_variant_get_int64(value);
  else
    known = false;
  g_variant_unref(value);
  if (!known)
    return errors::ApplicationError::generic(errors::ErrorCode::InvalidType,
                                                      std::string("RealtimeKit property ") + name + " is not an integer");
  return out;
}

Result<int> RealtimeKit::max_realtime_priority() {
  auto v = property("MaxRealtimePriority");
  if (!v) return v.error();
  return static_cast<int>(*v);
}

Result<int> RealtimeKit::min_nice_level() {
  auto v = property("MinNiceLevel");
  if (!v) return v.error();
  return static_cast<int>(*v);
}

Result<std::int64_t> RealtimeKit::rttime_usec_max() { return property("RTTimeUSecMax"); }

namespace {

// Passes a floating arguments value on to the bus call, which consumes it, so callers do not
// release it. A reply of whatever type counts as success and its content is dropped.
Result<void> call(GDBusConnection* connection, std::chrono::milliseconds timeout, const char* method,
                  GVariant* arguments) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kService, kPath, kService, method, arguments, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()),
                                                nullptr, &error);
  if (!reply) return refused(std::string("RealtimeKit ") + method, error);
  g_variant_unref(reply);
  return Result<void>{};
}

}  // namespace

// The casts matter: g_variant_new reads variable arguments by the format, so "t" must get exactly
// 64 bits and "u" exactly 32. The priority goes out unsigned and must not be negative.
Result<void> RealtimeKit::make_thread_realtime(pid_t thread, int priority) {
  return call(connection_, timeout_, "MakeThreadRealtime",
              g_variant_new("(tu)", static_cast<guint64>(thread), static_cast<guint32>(priority)));
}

// Here the level is signed ("i"), so a nice value such as -10 arrives unchanged.
Result<void> RealtimeKit::make_thread_high_priority(pid_t thread, int nice) {
  return call(connection_, timeout_, "MakeThreadHighPriority",
              g_variant_new("(ti)", static_cast<guint64>(thread), static_cast<gint32>(nice)));
}

// Lowers the limit for the whole process, not just the calling thread, and never raises it. With
// 200000 asked, an unlimited hard limit becomes 200000, while a hard limit of 100000 stays with
// its soft limit untouched. Lowering the hard limit cannot be undone without privilege.
Result<void> RealtimeKit::limit_realtime_cpu(std::int64_t usec) {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_max == RLIM_INFINITY ||
      limit.rlim_max > static_cast<rlim_t>(usec)) {
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(usec);
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
      // Saved first, since building the message may change errno.
      const int err = errno;
      return errors::ApplicationError::generic(
          errors::ErrorCode::Error, std::string("Cannot limit real-time CPU time: ") + std::strerror(err));
    }
  }
  return Result<void>{};
}

}  // namespace shared_lib::application_loop
