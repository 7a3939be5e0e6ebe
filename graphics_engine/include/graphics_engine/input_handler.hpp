// The compositor's companion tickable that turns the UI's "graphics-input" reports into created,
// moved, clipped and collapsed canvases, places the inspector's preview highlight, and glides
// every canvas towards its target once per frame. Log target graphics_engine::input_handler.
//
// Threads: the shell calls the listener on the emitting thread; it only reads the payload and
// starts a task on the runtime that sends the event into the bounded queue, waiting for room
// without any lock. The tasks start in order on one strand, so events enter the queue in the
// order they arrived (a late resize must not be overtaken by an earlier one). The queue is
// drained by the pre-tick on the compositor loop's task.
// Locks, in this order: the handler's state, the compositor's state, the surface size (released
// at once), the studio document (read), the main canvas's inspector preview, then one canvas's
// placement at a time.
#pragma once

#include "graphics_engine/engine.hpp"
#include "graphics_engine/input_handler/events.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "platform/shell/shell.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace graphics_engine {

inline constexpr std::size_t kInputQueueCapacity = 100;
inline constexpr std::string_view kGraphicsInputEvent = "graphics-input";

// Read events waiting for the next frame. `queued` counts the events whose send has completed,
// so a drain takes exactly what was there when it began.
struct InputQueue {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, InputEvent)>;
  explicit InputQueue(boost::asio::any_io_executor executor) : channel(std::move(executor), kInputQueueCapacity) {}
  Channel channel;
  std::atomic<std::size_t> queued{0};
};

// The web-view window whose page sends the reports.
struct InputWindow {
  platform::shell::Shell* shell = nullptr;  // outlives the handler
  std::string label;
};

struct InputHandlerState {
  InputWindow window;
  std::optional<shared_lib::application_loop::RuntimeHandle> runtime;
  std::optional<platform::shell::ListenerId> listener_id;
  // Both ends: the queue never closes while the handler lives.
  std::shared_ptr<InputQueue> queue;
  // Canvases whose upsert failed, each as an elementResized event with the coordinates tried.
  std::map<CanvasKey, InputEvent, CanvasKeyLess> pending_retries;
};
using SharedInputHandlerState = std::shared_ptr<platform::runtime::RwLock<InputHandlerState>>;

class InputHandler final : public shared_lib::application_loop::Tickable<GraphicsEngineState> {
 public:
  // `queue_executor` runs the queue's channel; any executor of the process's runtime.
  InputHandler(InputWindow window, boost::asio::any_io_executor queue_executor);

  // The input step (input_handler::run).
  Hook pre_tick(shared_lib::application_loop::Duration dt, EngineStateHandle state) override;
  Hook tick(shared_lib::application_loop::Duration, EngineStateHandle) override;
  Hook post_tick(shared_lib::application_loop::Duration, EngineStateHandle) override;
  Hook on_tick_start(EngineStateHandle) override;
  // Stops listening; queued events and pending retries stay.
  Hook on_tick_stop(EngineStateHandle) override;
  // Starts listening to "graphics-input" on the window.
  Hook on_register(EngineStateHandle, shared_lib::application_loop::RuntimeHandle runtime) override;
  Hook on_teardown(EngineStateHandle) override;
  // "InputHandler_" + the window's label.
  std::string id() const override { return id_; }

  const SharedInputHandlerState& state() const { return state_; }

 private:
  std::string id_;
  SharedInputHandlerState state_;
};

namespace input_handler {

boost::asio::awaitable<void> listen(SharedInputHandlerState state, shared_lib::application_loop::RuntimeHandle runtime);
boost::asio::awaitable<void> unlisten(SharedInputHandlerState state);

// The listener's body: reads the payload; a bad one is logged (quoting at most
// kMaxQuotedPayloadBytes of it) and dropped, a good one is queued by a task started on `ordered`
// (a strand: tasks start in the order of the calls).
void on_input_event(const std::shared_ptr<InputQueue>& queue, const boost::asio::any_io_executor& ordered,
                    std::string_view payload);
// Sends the event, waiting while the queue is full.
boost::asio::awaitable<void> queue_event(std::shared_ptr<InputQueue> queue, InputEvent event);

inline constexpr std::size_t kMaxQuotedPayloadBytes = 512;
// At most `limit` bytes of `text`, cut at a UTF-8 character boundary, "..." marking a cut.
std::string quoted_payload(std::string_view text, std::size_t limit = kMaxQuotedPayloadBytes);

// A panel element clipped to the panel's box: the visible part with its uv bounds, or none when
// nothing of it is visible.
std::optional<CanvasCoordinates> clip_to_panel(const PanelElementCoordinates& element, const PanelCoordinates& panel);
// The inspector preview's rectangle in surface pixels: x and y within 0..W and 0..H, width and
// height cut at the surface's right and bottom edges.
DomRect preview_rect(const DomRect& box, Size2D viewport, std::uint32_t surface_width, std::uint32_t surface_height);

// Applies every event queued when it begins, retries failed upserts, updates the inspector
// preview and advances every canvas's glide. Fails with the compositor's error when moving a
// canvas fails; that frame's remaining events are dropped.
boost::asio::awaitable<Result<void>> run(SharedInputHandlerState state, shared_lib::application_loop::Duration dt,
                                         EngineStateHandle engine);

}  // namespace input_handler

}  // namespace graphics_engine
