// The bodies of the structure commands, each over the command context and its arguments as
// read from the invocation. The command table binds them (src/*_commands.cpp); tests may call
// them directly.
//
// Thread-safety: tasks of the shared runtime; each takes and releases the studio lock itself and
// holds none across an await.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "Quorvinta/commands/studio/context.hpp"
#include "structure_steps.hpp"

namespace Quorvinta::commands::studio::structure {

// ---- Removals
boost::asio::awaitable<Reply> remove_source(const StudioCommandContext& context, std::string id);
boost::asio::awaitable<Reply> remove_node(const StudioCommandContext& context, std::string id);

// ---- Nodes and scenes
boost::asio::awaitable<Reply> add_graphics_node(const StudioCommandContext& context,
                                                std::string source_id,
                                                std::optional<std::string> scene_id);
boost::asio::awaitable<Reply> add_scene(const StudioCommandContext& context, std::string name,
                                        bool dynamic);
boost::asio::awaitable<Reply> add_nested_scene_source(const StudioCommandContext& context,
                                                      std::string scene_id);
// Answers the copy's node id.
boost::asio::awaitable<Reply> duplicate_source_node(const StudioCommandContext& context,
                                                    std::string node_id,
                                                    std::string parent_source_id);

}  // namespace Quorvinta::commands::studio::structure

namespace Quorvinta::commands::studio::structure {

// ---- Placeholders and assignment
struct PlaceholderArgs {
  std::string name;
  std::optional<std::string> headline;
  std::string link_id;
};
boost::asio::awaitable<Reply> add_placeholder_source(const StudioCommandContext& context,
                                                     PlaceholderArgs placeholder, bool assigned,
                                                     std::string scene_id);
boost::asio::awaitable<Reply> assign_source(const StudioCommandContext& context,
                                            std::string prev_source_id, std::string next_source_id,
                                            bool swap, std::optional<std::string> scene_id);
boost::asio::awaitable<Reply> assign_source_to_new_placeholder(const StudioCommandContext& context,
                                                               std::string prev_source_id,
                                                               PlaceholderArgs placeholder,
                                                               std::optional<std::string> scene_id);
boost::asio::awaitable<Reply> unassign_source(const StudioCommandContext& context, std::string id,
                                              std::optional<std::string> scene_id);

}  // namespace Quorvinta::commands::studio::structure
