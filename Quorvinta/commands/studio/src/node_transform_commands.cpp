// Moving, rotating and scaling a graphics node. The compositor reads a node's transform from the
// document on every frame, so these send no engine message (but for the end of a text node's
// scaling, which the compositor lays out and redraws); every final call shares the node's five
// transform values read back after the change.
#include <cmath>
#include <vector>

#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/records/node_commands.hpp"
#include "command_groups.hpp"
#include "compositor.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
using shared_lib::errors::ApplicationError;

namespace gm = graphics_engine::message;
using shared_lib::errors::ErrorCode;
using S = sl::StateChange;

// Largest font size the compositor lays out.
constexpr float kMaxFontSize = 4096;

// The record of a transform change: the node's values as they stand when it is shared.
ReadBack transform_read_back(std::string node_id, std::string key) {
  return [node_id = std::move(node_id), key = std::move(key)](const sl::StudioState& studio) {
    return node_transform_record(studio, node_id, key);
  };
}

// Gives the node the change key.
Result<void> renew_node_key(sl::StudioState& studio, const std::string& node_id, const std::string& key) {
  auto node = studio.graph.node_or_err(node_id);
  if (!node) return ApplicationError(std::move(node).error());
  (*node)->key = key;
  return {};
}

Result<Planned> set_node_position(const rec::SetNodePositionArgs& args, const std::string& key, sl::StudioState& studio) {
  auto graphics = studio.graph.graphics_mut(args.id);
  if (!graphics) return ApplicationError(std::move(graphics).error());
  (*graphics)->x = args.x;
  (*graphics)->y = args.y;
  if (auto renewed = renew_node_key(studio, args.id, key); !renewed) return std::move(renewed).error();
  Planned planned;
  planned.read_back = transform_read_back(args.id, key);
  return planned;
}

Result<Planned> set_node_transform(const rec::SetNodeTransformArgs& args, const std::string& key,
                                   sl::StudioState& studio) {
  auto graphics = studio.graph.graphics_mut(args.id);
  if (!graphics) return ApplicationError(std::move(graphics).error());
  sl::GraphicsNodeData& g = **graphics;
  g.x = args.x;
  g.y = args.y;
  g.scale_x = args.scale_x;
  g.scale_y = args.scale_y;
  g.rotation = args.rotation;
  if (auto renewed = renew_node_key(studio, args.id, key); !renewed) return std::move(renewed).error();
  Planned planned;
  planned.read_back = transform_read_back(args.id, key);
  return planned;
}

// Turns the node and keeps the visible content still: a rectangle-cropped node moves so that
// its crop's centre stays where it is.
Result<Planned> set_node_rotation(const rec::SetNodeRotationArgs& args, const std::string& key, sl::StudioState& studio) {
  if (auto renewed = renew_node_key(studio, args.id, key); !renewed) return std::move(renewed).error();
  auto node = studio.graph.node_or_err(args.id);
  if (!node) return ApplicationError(std::move(node).error());
  auto source = studio.graph.source_or_err((*node)->source_id);
  if (!source) return ApplicationError(std::move(source).error());
  auto size = (*source)->size();
  if (!size) return ApplicationError(std::move(size).error());
  auto graphics = studio.graph.graphics_mut(args.id);
  if (!graphics) return ApplicationError(std::move(graphics).error());
  sl::GraphicsNodeData& g = **graphics;
  float x = g.x;
  float y = g.y;
  const auto* rect = std::get_if<sl::crop::Rect>(&g.crop);
  if (rect != nullptr && g.scale_x != 0 && g.scale_y != 0) {
    const auto [w, h] = *size;
    auto before = sl::Node::rotate_about_center(w, h, g.x, g.y, g.rotation, g.scale_x, g.scale_y, *rect);
    auto after = sl::Node::rotate_about_center(w, h, g.x, g.y, args.rotation, g.scale_x, g.scale_y, *rect);
    if (before && after) {
      x += before->x - after->x;
      y += before->y - after->y;
    }
  }
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Invalid node position", args.id);
  }
  g.x = x;
  g.y = y;
  g.rotation = args.rotation;
  Planned planned;
  planned.read_back = transform_read_back(args.id, key);
  return planned;
}

// What the read phase of a scaling call finds: the text source behind the node, if any.
struct ScaledNode {
  std::optional<std::string> text_source_id;
  float font_size = 0;
};

Result<ScaledNode> read_scaled_node(const sl::StudioState& studio, const std::string& node_id) {
  auto node = studio.graph.node_or_err(node_id);
  if (!node) return ApplicationError(std::move(node).error());
  auto source = studio.graph.source_or_err((*node)->source_id);
  if (!source) return ApplicationError(std::move(source).error());
  ScaledNode found;
  if (const auto* text = (*source)->get_if<sl::TextSource>()) {
    found.text_source_id = text->id;
    found.font_size = text->font_size;
  }
  return found;
}

// Scales about the origin, under the write hold; what a failure changed stays.
Result<void> scale_about_origin(sl::StudioState& studio, const rec::SetNodeScaleArgs& args, const std::string& key) {
  auto scaled = studio.graph.scale_node_around_origin(args.id, key, args.origin_x, args.origin_y, args.scale_x,
                                                      args.scale_y);
  if (!scaled) return std::move(scaled).error();
  auto graphics = studio.graph.graphics(args.id);
  if (!graphics) return ApplicationError(std::move(graphics).error());
  const auto& g = **graphics;
  if (!std::isfinite(g.x) || !std::isfinite(g.y) || !std::isfinite(g.scale_x) || !std::isfinite(g.scale_y)) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Invalid node transform", args.id);
  }
  return {};
}

// The end of a text node's scaling gesture: the gesture's scale becomes the font size, laid out
// by the compositor with no studio hold, and the node's scales go back to 1 about its position.
boost::asio::awaitable<Result<platform::json::Value>> finish_text_scale(std::shared_ptr<StudioCommandContext> context,
                                                                        rec::SetNodeScaleArgs args, std::string source_id,
                                                                        float noted_font_size) {
  const float font_size = args.scale_x * noted_font_size;
  if (!std::isfinite(font_size) || !(font_size > 0) || font_size > kMaxFontSize) {
    co_return ApplicationError::graphics(ErrorCode::InvalidType, "Invalid font size", source_id);
  }
  gm::UpdateTextSource layout{source_id, {}, {}, {}, font_size, {}};
  {
    auto reading = StudioHold::read(context->studio);
    StudioHold copy_hold = co_await std::move(reading);
    auto* text = copy_hold.state()->graph.get_source(source_id);
    if (text == nullptr) co_return ApplicationError(shared_lib::errors::GraphError::make(ErrorCode::NotFound, "No source found", source_id));
    const auto* text_source = text->get_if<sl::TextSource>();
    if (text_source == nullptr) {
      co_return ApplicationError(shared_lib::errors::GraphError::make(ErrorCode::InvalidType, "Source is not a text", source_id));
    }
    layout.text = text_source->text;
    layout.color = text_source->font_color;
    layout.font = text_source->font_query;
  }
  auto laying_out = detail::ask_compositor<graphics_engine::TextMeasurement>(*context, std::move(layout));
  auto measured = co_await std::move(laying_out);
  if (!measured) co_return std::move(measured).error();

  // The change and the steps after it, as every command runs them: the font size and the reset
  // scales under the write hold, the event under the read hold it becomes, the redraw with no
  // hold, then the two records in the change's places whatever the compositor answered (its
  // failure, or its silence past the deadline, is the answer).
  static const std::vector<Step> kOrder{Step::Event, Step::Engines, Step::Share};
  detail::ErasedEntry change{
      "set_node_scale", KeyPolicy::Made, LockPattern::Downgrade, &kOrder,
      [node_id = args.id, source_id, font_size, width = measured->width, height = measured->height](
          const std::string& key, sl::StudioState& studio) -> Result<Planned> {
        auto placed = studio.graph.graphics(node_id);
        if (!placed) return ApplicationError(std::move(placed).error());
        const float x = (*placed)->x;
        const float y = (*placed)->y;
        auto resized = studio.graph.set_text_font_size(source_id, key, font_size, width, height);
        if (!resized) return ApplicationError(std::move(resized).error());
        auto reset = studio.graph.scale_node_around_origin(node_id, key, x, y, 1, 1);
        if (!reset) return std::move(reset).error();
        // Peers applying the text record keep the node's scales: the transform follows it.
        auto transform = node_transform_record(studio, node_id, key);
        if (!transform) return std::move(transform).error();
        const auto& moved = *transform->get_if<S::SetNodeTransform>();
        Planned planned;
        planned.record = S{S::SetTextNodeScale{node_id, source_id, key, moved.x, moved.y, font_size, width, height}};
        planned.then.push_back(std::move(*transform));
        planned.engines = [source_id](const StudioCommandContext& ctx) {
          return detail::ask_compositor<void>(ctx, gm::RefreshSource{source_id, {}});
        };
        planned.awaited = true;
        return planned;
      }};
  auto changing = detail::run_change(std::move(change), true, std::move(context));
  co_return co_await std::move(changing);
}

boost::asio::awaitable<Result<platform::json::Value>> set_node_scale(std::shared_ptr<StudioCommandContext> context,
                                                                     rec::SetNodeScaleArgs args) {
  // Read phase: nothing changes and no key is made when it fails.
  ScaledNode found;
  {
    auto reading = StudioHold::read(context->studio);
    StudioHold read_hold = co_await std::move(reading);
    auto read = read_scaled_node(*read_hold.state(), args.id);
    if (!read) co_return std::move(read).error();
    found = std::move(*read);
  }
  if (found.text_source_id && args.finished) {
    auto finishing = finish_text_scale(context, std::move(args), std::move(*found.text_source_id), found.font_size);
    co_return co_await std::move(finishing);
  }
  const std::string key = make_change_key();
  auto locking = StudioHold::write(context->studio);
  StudioHold hold = co_await std::move(locking);
  if (auto scaled = scale_about_origin(*hold.writable(), args, key); !scaled) co_return std::move(scaled).error();
  if (found.text_source_id || !args.finished) co_return platform::json::Value();
  hold.downgrade();
  emit_event(*context, *hold.state());
  auto record = node_transform_record(*hold.state(), args.id, key);
  if (!record) co_return std::move(record).error();
  share(*context, std::move(*record));
  co_return platform::json::Value();
}

}  // namespace

void add_node_transform_commands(platform::shell::CommandTable& table) {
  add_entry(table, Entry<rec::SetNodePositionArgs>{.name = "set_node_position",
                                                    .final_flag = &rec::SetNodePositionArgs::finished,
                                                    .change = set_node_position});
  add_entry(table, Entry<rec::SetNodeTransformArgs>{.name = "set_node_transform", .change = set_node_transform});
  add_entry(table, Entry<rec::SetNodeRotationArgs>{.name = "set_node_rotation",
                                                    .lock = LockPattern::Hold,
                                                    .final_flag = &rec::SetNodeRotationArgs::finished,
                                                    .change = set_node_rotation});
  add_command<rec::SetNodeScaleArgs>(table, "set_node_scale", set_node_scale);
}

}  // namespace Quorvinta::commands::studio
