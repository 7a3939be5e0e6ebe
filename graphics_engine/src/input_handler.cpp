/*
 * Carries input events from the window shell to the canvases of the graphics engine. The shell's
 * listener parses each payload and queues it through a strand, without touching the handler's
 * lock. Once per tick, the pre-tick hook drains the queue, sorts the events into per-frame sets
 * and applies them to canvas placements, canvas creation and the inspector preview. Canvases that
 * could not be made stay in the shared handler state and are tried again on the next tick.
 * Listening starts on registration and ends on stop or teardown.
 */
#include "graphics_engine/input_handler.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "platform/json/convert.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <utility>
#include <vector>

namespace graphics_engine {

namespace {

spdlog::logger& logger() { return platform::log::get("graphics_engine::input_handler"); }

double nan_to_zero(double v) { return std::isnan(v) ? 0.0 : v; }

// One zero side is enough to fail, since scaling divides by both width and height.
bool has_area(Size2D viewport) { return viewport.width != 0 && viewport.height != 0; }

// The coordinates that collapse a destroyed element's canvas to a one-by-one box at the origin.
CanvasCoordinates collapsed_coordinates() {
  CanvasCoordinates c;
  c.viewport = Size2D{800, 600};
  c.canvas_box = DomRect{0, 0, 1.0, 1.0, 0, 0, 0, 0};
  c.received_at = std::chrono::steady_clock::now();
  return c;
}

// The events of one frame, sorted; a later report for the same canvas or panel replaces an
// earlier one.
struct WorkingSets {
  // A canvas may be in both maps. Created entries are upserted before resized ones, so the resized
  // coordinates are applied last.
  std::map<CanvasKey, ElementResizedPayload, CanvasKeyLess> resized;
  std::map<CanvasKey, ElementResizedPayload, CanvasKeyLess> created;
  std::vector<CanvasKey> destroyed;
  std::map<std::string, PanelCoordinates> panels;
  // Kept in order of arrival, because a report may set the preview and a later one clear it.
  std::vector<InspectorPreviewUpdatedPayload> previews;

  // A viewport without area cannot be mapped to the surface: such reports are ignored.
  void add(InputEvent event) {
    switch (event.kind()) {
      case InputEvent::ElementResized:
      case InputEvent::ElementCreated: {
        auto& payload = event.kind() == InputEvent::ElementResized ? std::get<InputEvent::ElementResized>(event.value)
                                                                    : std::get<InputEvent::ElementCreated>(event.value);
        if (!has_area(payload.coords.viewport)) {
          logger().debug("Ignoring a report without viewport for canvas {}", debug_text(payload.key));
          return;
        }
        auto& set = event.kind() == InputEvent::ElementResized ? resized : created;
        // Copied before the call below, which moves the payload that holds the key.
        CanvasKey key = payload.key;
        set.insert_or_assign(std::move(key), std::move(payload));
        return;
      }
      case InputEvent::ElementDestroyed:
        destroyed.push_back(std::move(std::get<InputEvent::ElementDestroyed>(event.value).key));
        return;
      case InputEvent::ElementsPanelScrolled: {
        auto& panel = std::get<InputEvent::ElementsPanelScrolled>(event.value);
        if (!has_area(panel.viewport)) {
          logger().debug("Ignoring a report without viewport for panel {}", panel.id);
          return;
        }
        std::string id = panel.id;
        panels.insert_or_assign(std::move(id), std::move(panel));
        return;
      }
      case InputEvent::InspectorPreviewUpdated: {
        auto& preview = std::get<InputEvent::InspectorPreviewUpdated>(event.value);
        // A report without coordinates passes, because that is how a preview gets cleared.
        if (preview.coords && !has_area(preview.coords->viewport)) {
          logger().debug("Ignoring a report without viewport for the preview of node {}", preview.node_id);
          return;
        }
        previews.push_back(std::move(preview));
        return;
      }
    }
  }
};

// Takes the events queued when it is called; later ones wait for the next frame.
std::vector<InputEvent> drain(InputQueue& queue) {
  // The counter rises only after a send has completed, so it may lag behind the channel. With 3
  // counted and 5 in the channel, three are taken now and two stay for a later frame.
  const std::size_t n = queue.queued.load();
  std::vector<InputEvent> events;
  if (n == 0) return events;
  events.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // try_receive does not wait, so an empty channel ends the loop instead of holding up the
    // frame.
    const bool received = queue.channel.try_receive([&events](boost::system::error_code ec, InputEvent event) {
      if (!ec) events.push_back(std::move(event));
    });
    if (!received) break;
    queue.queued.fetch_sub(1);
  }
  return events;
}

}  // namespace

// The id reads the window's label, so it must be initialised before the window is moved into the
// state. Members are initialised in the order the class declares them, not in the order written
// here.
InputHandler::InputHandler(InputWindow window, boost::asio::any_io_executor queue_executor)
    : id_("InputHandler_" + window.label),
      state_(std::make_shared<platform::runtime::RwLock<InputHandlerState>>(
          InputHandlerState{std::move(window), std::nullopt, std::nullopt,
                            std::make_shared<InputQueue>(std::move(queue_executor)), {}})) {}

// The per-tick work all happens here; tick and post_tick only report success.
InputHandler::Hook InputHandler::pre_tick(shared_lib::application_loop::Duration dt, EngineStateHandle state) {
  co_return co_await input_handler::run(state_, dt, std::move(state));
}
InputHandler::Hook InputHandler::tick(shared_lib::application_loop::Duration, EngineStateHandle) {
  co_return Result<void>{};
}
InputHandler::Hook InputHandler::post_tick(shared_lib::application_loop::Duration, EngineStateHandle) {
  co_return Result<void>{};
}
InputHandler::Hook InputHandler::on_tick_start(EngineStateHandle) { co_return Result<void>{}; }
// Stop and teardown may both run: the second unlisten finds no id and does nothing.
InputHandler::Hook InputHandler::on_tick_stop(EngineStateHandle) {
  co_await input_handler::unlisten(state_);
  co_return Result<void>{};
}
InputHandler::Hook InputHandler::on_register(EngineStateHandle, shared_lib::application_loop::RuntimeHandle runtime) {
  co_await input_handler::listen(state_, runtime);
  co_return Result<void>{};
}
InputHandler::Hook InputHandler::on_teardown(EngineStateHandle) {
  co_await input_handler::unlisten(state_);
  co_return Result<void>{};
}

namespace input_handler {

// Takes the state's lock twice: once to copy what the listener needs, and again to store the id.
// It is free while the shell registers the listener.
boost::asio::awaitable<void> listen(SharedInputHandlerState state, shared_lib::application_loop::RuntimeHandle runtime) {
  InputWindow window;
  std::shared_ptr<InputQueue> queue;
  {
    auto before = co_await state->write();
    before->runtime = runtime;
    window = before->window;
    queue = before->queue;
  }
  // Without a shell there is nothing to listen to; the runtime has been stored all the same.
  if (!window.shell) co_return;
  // The listener holds the queue itself, never the state: sending needs no lock. Its strand is
  // on the queue's executor (the process's runtime), not the loop's: the shell may drop the
  // listener after the loop's runtime is gone (an exit during the start-up).
  const boost::asio::any_io_executor ordered = boost::asio::make_strand(queue->channel.get_executor());
  platform::shell::Listener listener = [queue, ordered](const platform::shell::Event& event) {
    // The view into the event's payload need only last for this call, as parsing is done before
    // on_input_event returns. An event without payload is parsed as empty text.
    on_input_event(queue, ordered, event.payload ? std::string_view(*event.payload) : std::string_view());
  };
  platform::shell::ListenOptions options;
  options.window = window.label;
  const platform::shell::ListenerId id =
      window.shell->listen(std::string(kGraphicsInputEvent), std::move(listener), std::move(options));
  auto after = co_await state->write();
  // Registered twice, the earlier listener would deliver every event a second time.
  if (after->listener_id) window.shell->unlisten(*after->listener_id);
  // Stored under the same lock as the removal of the earlier listener, so unlisten sees one id or
  // the other.
  after->listener_id = id;
}

// The id is taken out of the state before the shell is called, which makes repeated calls
// harmless.
boost::asio::awaitable<void> unlisten(SharedInputHandlerState state) {
  auto guard = co_await state->write();
  const auto id = std::exchange(guard->listener_id, std::nullopt);
  if (id && guard->window.shell) guard->window.shell->unlisten(*id);
}

// Cuts by bytes, not characters. With a limit of 5, "abcdé fg" would be cut inside the two-byte
// "é", so the cut steps back to 4 and gives "abcd...". The dots come on top of the limit.
std::string quoted_payload(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Never split a character: step back over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

void on_input_event(const std::shared_ptr<InputQueue>& queue, const boost::asio::any_io_executor& ordered,
                    std::string_view payload) {
  // Parsed at once in the shell's callback; a payload that fails is logged and never reaches the
  // queue.
  auto event = InputEvent::deserialize(payload);
  if (!event) {
    // The reader's message may quote the payload's own strings: it is bounded the same way.
    logger().warn("Failed to parse input event: {}, {}", quoted_payload(event.error().message()),
                  quoted_payload(payload));
    return;
  }
  // Each task sends (or joins the waiting senders) before the next one starts.
  boost::asio::co_spawn(ordered, queue_event(queue, std::move(*event)), boost::asio::detached);
}

boost::asio::awaitable<void> queue_event(std::shared_ptr<InputQueue> queue, InputEvent event) {
  // as_tuple returns the error as a value instead of throwing, so a closed channel ends in the
  // debug message below. When the channel is full, this coroutine waits, not the shell's callback.
  const auto sent = co_await queue->channel.async_send(boost::system::error_code{}, std::move(event),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  if (const boost::system::error_code ec = std::get<0>(sent)) {
    logger().debug("Input event dropped: {}", ec.message());
    co_return;
  }
  // Must follow the completed send: counted earlier, drain could expect an event that is not in
  // the channel yet.
  queue->queued.fetch_add(1);
}

// Intersects the element with its panel and works out which part of the texture remains visible.
// The result is empty when nothing overlaps.
std::optional<CanvasCoordinates> clip_to_panel(const PanelElementCoordinates& element, const PanelCoordinates& panel) {
  const DomRect& e = element.canvas_box;
  const DomRect& p = panel.panel_box;
  // fmax and fmin take the other operand when one is not a number.
  const double cx = std::fmax(e.x, p.x), cy = std::fmax(e.y, p.y);
  const double cr = std::fmin(e.right, p.right), cb = std::fmin(e.bottom, p.bottom);
  // A negative extent means that the boxes lie apart, and one that is not a number cannot be
  // placed; both become zero and count as hidden.
  const double cw = std::fmax(nan_to_zero(cr - cx), 0.0), ch = std::fmax(nan_to_zero(cb - cy), 0.0);
  const double ct = std::fmax(e.top, p.top), cl = std::fmax(e.left, p.left);
  // Boxes that only touch at an edge have a zero extent and count as hidden too.
  if (cw == 0.0 || ch == 0.0) return std::nullopt;
  using platform::json::saturating_f32;
  CanvasCoordinates c;
  c.canvas_box = DomRect{cx, cy, cw, ch, ct, cr, cb, cl};
  // The cut-off share of each side becomes the texture offset. An element from 0 to 100 in a panel
  // from 50 to 200 shows 50 to 100: uv_min is (50 - 0) / 100 = 0.5 and uv_max is 1 - (100 - 100) /
  // 100 = 1.
  c.uv_min = {saturating_f32((cl - e.left) / e.width), saturating_f32((ct - e.top) / e.height)};
  c.uv_max = {1.0f - saturating_f32((e.right - cr) / e.width), 1.0f - saturating_f32((e.bottom - cb) / e.height)};
  c.viewport = panel.viewport;
  c.received_at = element.received_at;
  return c;
}

// Scales a box from viewport units to surface pixels and limits its position and size to the
// surface. The viewport must have area; WorkingSets::add drops preview reports that would divide
// by zero here.
DomRect preview_rect(const DomRect& b, Size2D viewport, std::uint32_t surface_width, std::uint32_t surface_height) {
  const double W = surface_width, H = surface_height;
  const double sx = W / viewport.width, sy = H / viewport.height;
  DomRect r;
  // nan_to_zero has to come first: std::max and std::min return their first argument when a
  // comparison with NaN is false, so NaN would pass through both.
  r.x = std::min(std::max(nan_to_zero(b.x * sx), 0.0), W);
  r.y = std::min(std::max(nan_to_zero(b.y * sy), 0.0), H);
  // Uses the position limited above, so W - r.x cannot be negative. On a 1600 wide surface with an
  // 800 wide viewport, x 700 and width 200 scale to 1400 and 400, and the width is limited to 200.
  r.width = std::min(std::max(nan_to_zero(b.width * sx), 0.0), W - r.x);
  r.height = std::min(std::max(nan_to_zero(b.height * sy), 0.0), H - r.y);
  // The four edges are scaled but not limited, so they may lie outside the surface.
  r.top = b.top * sy;
  r.right = b.right * sx;
  r.bottom = b.bottom * sy;
  r.left = b.left * sx;
  return r;
}

// The order of steps matters: forget retries of destroyed canvases, move existing quads, upsert,
// collapse, update the preview, then advance the glides. An error from moving or collapsing ends
// the run at once, while a failed upsert is kept for the next tick.
boost::asio::awaitable<Result<void>> run(SharedInputHandlerState state, shared_lib::application_loop::Duration dt,
                                         EngineStateHandle engine) {
  // Held for the whole run and taken before the engine's lock. New events can still be queued
  // meanwhile, since the listener uses only the queue.
  auto handler = co_await state->write();

  WorkingSets sets;
  std::vector<InputEvent> events = drain(*handler->queue);
  // Events ignored as they are sorted still mark the frame: marking draws one frame more at most.
  const bool reported = !events.empty();
  for (InputEvent& event : events) sets.add(std::move(event));

  for (const CanvasKey& gone : sets.destroyed) {
    // Done before the retries are gathered, or an old retry would bring back a canvas whose
    // element is gone.
    if (handler->pending_retries.erase(gone) != 0) logger().warn("Retried canvas {} was destroyed", debug_text(gone));
  }

  auto compositor = co_await engine->write();
  GraphicsEngineState& es = *compositor;
  // Canvases placed, made, collapsed or retried, and previews moved, show in the next frame.
  es.frame_changes.mark_if(reported || !handler->pending_retries.empty());

  for (const auto& [resized_key, resized] : sets.resized) {
    auto quad_moved = co_await update_canvas_quad(es, resized_key, resized.coords.geometry(), false);
    if (!quad_moved) co_return quad_moved;
  }

  for (const auto& [panel_id, panel] : sets.panels) {
    for (const PanelElementCoordinates& element : panel.elements) {
      const auto clipped = clip_to_panel(element, panel);
      if (!clipped) {
        // Scrolled out of sight: collapse the canvas at once. Panels never create canvases.
        auto hidden = es.canvases.find(element.key);
        // Unlike a failed upsert, a hidden element without a canvas is skipped and leaves no
        // retry.
        if (hidden == es.canvases.end()) continue;
        auto placement = co_await hidden->second.placement->write();
        placement->set_target(DomRect{}, true);
        continue;
      }
      auto placed = co_await update_canvas_quad(es, element.key, clipped->geometry(), false);
      if (!placed) co_return placed;
    }
  }

  // Retries first, then created, then resized; failures stay for the next frame.
  std::vector<std::pair<CanvasKey, CanvasCoordinates>> upserts;
  // The entries are copied into a list because the loop below changes pending_retries while it
  // runs. A key may appear up to three times, and its last attempt decides whether it stays
  // pending.
  upserts.reserve(handler->pending_retries.size() + sets.created.size() + sets.resized.size());
  for (const auto& [retry_key, retry] : handler->pending_retries) {
    // The get cannot fail: the only place that fills pending_retries stores resized events, even
    // for a canvas that was reported as created.
    upserts.emplace_back(retry_key, std::get<InputEvent::ElementResized>(retry.value).coords);
  }
  for (const auto& [created_key, created] : sets.created) upserts.emplace_back(created_key, created.coords);
  for (const auto& [report_key, report] : sets.resized) upserts.emplace_back(report_key, report.coords);
  for (auto& [upsert_key, upsert_coords] : upserts) {
    auto upserted = co_await upsert_canvas(es, upsert_key, upsert_coords.geometry());
    if (upserted) {
      // Also clears a failure from earlier in this loop. If the old coordinates of a retry fail
      // and this frame's resized ones succeed, nothing stays pending.
      handler->pending_retries.erase(upsert_key);
      continue;
    }
    logger().warn("Failed to upsert canvas {}, retrying next tick", debug_text(upsert_key));
    handler->pending_retries.insert_or_assign(upsert_key,
                                              InputEvent::resized(ElementResizedPayload{upsert_key, upsert_coords}));
  }

  // A destroyed element's canvas stays, collapsed; a key without a canvas has nothing to collapse.
  for (const CanvasKey& destroyed_key : sets.destroyed) {
    // Checked after the upserts, so a canvas created and destroyed within one frame is found here
    // and ends collapsed.
    if (!es.canvases.contains(destroyed_key)) {
      logger().debug("No canvas to collapse for {}", debug_text(destroyed_key));
      continue;
    }
    auto collapsed = co_await upsert_canvas(es, destroyed_key, collapsed_coordinates().geometry());
    if (!collapsed) co_return collapsed;
  }

  std::pair<std::uint32_t, std::uint32_t> surface;
  {
    // Only the size is copied out; the inner block releases this lock before the studio and
    // preview locks are taken.
    auto size = co_await es.surface_size->read();
    surface = size->current;
  }
  CanvasState* main = main_canvas(es);
  // Preview reports are not kept for a later frame, unlike canvases that failed.
  if (!main || !main->studio) {
    if (!sets.previews.empty()) logger().debug("No main canvas: {} preview reports dropped", sets.previews.size());
  } else {
    auto studio = co_await main->studio->read();
    auto preview = co_await main->inspector_preview->write();
    for (const InspectorPreviewUpdatedPayload& update : sets.previews) {
      // Coordinates count only for a node that is still in the graph. Otherwise the report clears
      // the preview, but only its own: with node "a" shown, an empty report for "b" changes
      // nothing and one for "a" resets it.
      if (update.coords && studio->graph.get_node(update.node_id)) {
        *preview = InspectorPreview{update.node_id,
                                    preview_rect(update.coords->canvas_box, update.coords->viewport, surface.first,
                                                 surface.second)};
      } else if (preview->has_value() && (*preview)->node_id == update.node_id) {
        preview->reset();
      }
    }
  }

  // Walks a list of keys and looks each one up anew, so no map iterator is carried from one pass
  // to the next across the waits.
  for (const CanvasKey& canvas_key : canvas_state::canvas_keys(es.canvases)) {
    auto canvas = es.canvases.find(canvas_key);
    if (canvas == es.canvases.end()) continue;
    auto glide = co_await canvas->second.placement->write();
    // A glide in progress moves the canvas in the window every frame until it ends.
    es.frame_changes.mark_if(glide->elapsed < glide->duration);
    // Advancing after the test above lets the last step count as well: with 90 of 100 elapsed, the
    // frame is marked before a dt of 16 uses up the rest.
    glide->advance(dt);
  }
  co_return Result<void>{};
}

}  // namespace input_handler

}  // namespace graphics_engine
