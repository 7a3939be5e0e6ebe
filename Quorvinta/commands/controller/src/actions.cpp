/*
 * Answers a controller's request by running the action it names and wrapping the outcome in a
 * success or error response. `handle_action` compares the action's name and passes the request to
 * one helper, which checks its parameters, fetches the studio or recorder context from the shell,
 * does the work and builds the data. Failures come back as error responses carrying a message, so
 * the caller has an answer to send in those cases too. The clock is passed in, and the timestamps
 * in responses and in the emitted event come from it.
 */
#include "Quorvinta/commands/controller/actions.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "Quorvinta/commands/recorder.hpp"
#include "Quorvinta/commands/studio/context.hpp"
#include "Quorvinta/commands/studio/scene_activity.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "recorder/records.hpp"
#include "shared_lib/errors/application.hpp"
#include "shared_lib/studio/studio_event.hpp"

namespace Quorvinta::commands::controller {

namespace pj = platform::json;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::commands::controller"); }

// The answer when the shell has no studio or recorder context to give.
constexpr std::string_view kNotReady = "Application state is not ready";

rec::ControllerResponse success(std::string message, pj::Value data) {
  return rec::ControllerResponse{"success", std::move(message), std::move(data)};
}
// An error response carries no data, only the message; the overload below turns an application
// error into its text first.
rec::ControllerResponse failure(std::string message) {
  return rec::ControllerResponse{"error", std::move(message), std::nullopt};
}
rec::ControllerResponse failure(const ApplicationError& error) { return failure(error.to_string()); }

ApplicationError parameter_error(std::string message) {
  return ApplicationError::generic(ErrorCode::Error, message);
}

// "active": a JSON boolean, nothing else.
shared_lib::Result<bool> get_bool_param(const rec::ControllerRequest& request, std::string_view name) {
  // Absent params and a wrong member give different messages: the first says the parameter is
  // missing, the second names the type it must have.
  if (!request.params) return parameter_error("Missing required parameter: " + std::string(name));
  // Params that are no JSON object are treated like an object without the member, since `find` is
  // called on objects only.
  const pj::Value* member = request.params->is_object() ? request.params->find(name) : nullptr;
  if (member == nullptr || !member->is_bool())
    return parameter_error("Parameter '" + std::string(name) + "' must be a boolean");
  return member->as_bool();
}

// The recorder's state as the controller sees it: stream keys masked.
boost::asio::awaitable<pj::Value> recorder_state_value(const recorder::RecorderCommandContext& context) {
  auto reading = recorder::read_recorder_state(context, true);
  auto state = co_await std::move(reading);
  co_return ::recorder::serialize_message(state);
}

boost::asio::awaitable<rec::ControllerResponse> toggle_node(platform::shell::Shell& shell,
                                                            const rec::ControllerRequest& request,
                                                            const WallClock& wall_clock) {
  // Parameters are checked before the studio is looked up, so a malformed request gets its
  // parameter error even while the application is not ready.
  auto node_id = get_string_param(request, "node_id");
  if (!node_id) co_return failure(node_id.error());
  auto active = get_bool_param(request, "active");
  if (!active) co_return failure(active.error());
  auto studio = shell.state<studio::StudioCommandContext>();
  if (!studio) co_return failure(std::string(kNotReady));
  auto toggling = studio::set_node_active_body(*studio, *node_id, *active);
  auto toggled = co_await std::move(toggling);
  // The studio's own error text goes to the controller unchanged, and no data is built.
  if (!toggled) co_return failure(toggled.error());
  pj::Value data = pj::Value::object();
  // The data repeats the request's values, not a state read back after the change; the timestamp
  // is taken once the change has succeeded.
  data["active"] = *active;
  data["nodeId"] = *node_id;
  data["timestamp"] = wall_clock();
  co_return success("Node '" + *node_id + "' toggled to " + (*active ? "true" : "false"), std::move(data));
}

boost::asio::awaitable<rec::ControllerResponse> select_scene(platform::shell::Shell& shell,
                                                             const rec::ControllerRequest& request,
                                                             const WallClock& wall_clock) {
  // The same order as in `toggle_node`: parameter, context, change, and the timestamp last.
  auto scene_id = get_string_param(request, "scene_id");
  if (!scene_id) co_return failure(scene_id.error());
  auto studio = shell.state<studio::StudioCommandContext>();
  if (!studio) co_return failure(std::string(kNotReady));
  auto selecting = studio::select_scene_body(*studio, *scene_id);
  auto selected = co_await std::move(selecting);
  if (!selected) co_return failure(selected.error());
  pj::Value data = pj::Value::object();
  data["sceneId"] = *scene_id;
  data["timestamp"] = wall_clock();
  co_return success("Scene '" + *scene_id + "' selected", std::move(data));
}

boost::asio::awaitable<rec::ControllerResponse> get_app_state(platform::shell::Shell& shell,
                                                              const WallClock& wall_clock) {
  auto studio = shell.state<studio::StudioCommandContext>();
  auto recording = shell.state<recorder::RecorderCommandContext>();
  // Both contexts are required: with one missing, the request fails rather than returning half of
  // the state.
  if (!studio || !recording) co_return failure(std::string(kNotReady));
  pj::Value studio_state;
  {
    // The guard lives only in this block, so the studio is released before the recorder's state is
    // awaited. The two states are therefore read one after the other and are not a single
    // snapshot.
    auto studio_guard = co_await studio->studio->read();
    studio_state = shared_lib::studio::studio_state_message_value(*studio_guard);
  }
  auto reading = recorder_state_value(*recording);
  pj::Value recorder_state = co_await std::move(reading);
  pj::Value data = pj::Value::object();
  // Both values are moved into the object and must not be used after this.
  data["recorder_state"] = std::move(recorder_state);
  data["studio_state"] = std::move(studio_state);
  data["timestamp"] = wall_clock();
  co_return success("App state retrieved", std::move(data));
}

boost::asio::awaitable<rec::ControllerResponse> get_recorder_state(platform::shell::Shell& shell) {
  auto recording = shell.state<recorder::RecorderCommandContext>();
  // This needs the recorder context alone, so it can answer while `get_app_state` still fails for
  // want of a studio.
  if (!recording) co_return failure(std::string(kNotReady));
  auto reading = recorder_state_value(*recording);
  co_return success("Recorder state retrieved", co_await std::move(reading));
}

// Not a coroutine: it passes the status on as a shell event and waits for nothing. Whoever listens
// to that event acts on it; the response says only that the event was emitted.
rec::ControllerResponse update_recorder_status(platform::shell::Shell& shell, const rec::ControllerRequest& request,
                                               const WallClock& wall_clock) {
  auto status = get_string_param(request, "status");
  if (!status) return failure(status.error());
  // The comparison is exact, case included: "Live" is refused, and the refused text is repeated in
  // the message.
  if (*status != "live" && *status != "ended")
    return failure("Invalid status '" + *status + "'. Must be one of: live, ended");
  pj::Value payload = pj::Value::object();
  payload["status"] = *status;
  payload["timestamp"] = wall_clock();
  // The payload is dumped to text here and moved into the response further down, so the event and
  // the response carry the same status and timestamp.
  auto emitted = shell.emit("controller_recorder_status_update", payload.dump());
  if (!emitted) {
    // The cause goes to the log, while the controller gets a general message without it.
    logger().error("Failed to emit recorder status update event: {}", emitted.error().message());
    return failure("Failed to emit status update event");
  }
  return success("Recorder status updated", std::move(payload));
}

}  // namespace

// Milliseconds since the system clock's epoch. The system clock can be set back, so two readings
// need not increase.
std::int64_t system_wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns a copy of the named string member, or an error that names the parameter. An empty string
// passes; refusing one is left to the code that uses it.
shared_lib::Result<std::string> get_string_param(const rec::ControllerRequest& request, std::string_view name) {
  if (!request.params) return parameter_error("Missing required parameter: " + std::string(name));
  const pj::Value* member = request.params->is_object() ? request.params->find(name) : nullptr;
  if (member == nullptr || !member->is_string())
    return parameter_error("Parameter '" + std::string(name) + "' must be a string");
  // The length is counted in bytes, not characters, and a value of exactly `kMaxIdLength` passes.
  if (member->as_string().size() > kMaxIdLength)
    return parameter_error("Parameter '" + std::string(name) + "' is too long");
  return member->as_string();
}

// The request and the clock are taken by value so that they live in this coroutine's frame. The
// helpers take them by reference, which holds because each helper is awaited here before the frame
// ends. The shell is a plain reference and must outlive the call.
boost::asio::awaitable<rec::ControllerResponse> handle_action(platform::shell::Shell& shell,
                                                              rec::ControllerRequest request, WallClock wall_clock) {
  // A reference into the request held by this frame, so the request must not be moved from while
  // `action` is in use.
  const std::string& action = request.action;
  if (action == "toggle_node") {
    auto running = toggle_node(shell, request, wall_clock);
    co_return co_await std::move(running);
  }
  if (action == "select_scene") {
    auto selecting = select_scene(shell, request, wall_clock);
    co_return co_await std::move(selecting);
  }
  if (action == "get_app_state") {
    auto reading_app = get_app_state(shell, wall_clock);
    co_return co_await std::move(reading_app);
  }
  if (action == "get_recorder_state") {
    auto reading_recorder = get_recorder_state(shell);
    co_return co_await std::move(reading_recorder);
  }
  if (action == "update_recorder_status") co_return update_recorder_status(shell, request, wall_clock);
  // Names are matched exactly, and an unknown one gets an error response that repeats it.
  co_return rec::ControllerResponse{"error", "Unknown action: " + action, std::nullopt};
}

}  // namespace Quorvinta::commands::controller
