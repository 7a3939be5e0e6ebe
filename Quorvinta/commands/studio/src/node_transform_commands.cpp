// Moving, rotating and scaling a graphics node. The compositor reads a node's transform from the
// document on every frame, so these send no engine message; every final call shares the node's
// five transform values read back after the change.
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/records/node_commands.hpp"
#include "command_groups.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = quorvinta::records;
using shared_lib::errors::ApplicationError;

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

}  // namespace

void add_node_transform_commands(platform::shell::CommandTable& table) {
  add_entry(table, Entry<rec::SetNodePositionArgs>{.name = "set_node_position",
                                                    .final_flag = &rec::SetNodePositionArgs::finished,
                                                    .change = set_node_position});
  add_entry(table, Entry<rec::SetNodeTransformArgs>{.name = "set_node_transform", .change = set_node_transform});
}

}  // namespace Quorvinta::commands::studio
