// What the commands that bring new sources into the studio share: fresh ids, the fit of a new
// node into its parent, the checks of their arguments, the insertion that ends each of them, and
// their registration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Quorvinta/commands/studio/context.hpp"
#include "Quorvinta/commands/studio/runner.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/shell.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/graph.hpp"

namespace Quorvinta::commands::studio::new_sources {

namespace sl = shared_lib::studio;
using shared_lib::Result;

// A fresh id or change key: 24 letters and digits.
std::string fresh_id();

// The device manager's command channel (a closed one when the context has none).
shared_lib::media_stream::events::device_manager_events::Sender device_sender(const StudioCommandContext& context);
// The pool for blocking work (the context's, else one of this module's own).
boost::asio::thread_pool& blocking_pool(const StudioCommandContext& context);

// The audio settings a microphone source records for a device and the capture settings its lookup
// chose: unity volume, unmuted, echo cancellation, noise suppression and gain control on, mix {vod}.
sl::AudioSourceData microphone_settings(std::string device_name, std::uint32_t sample_rate, std::uint32_t channels);
// The video settings a camera source records: the capture size and rate, unmuted.
sl::VideoSourceData camera_settings(std::string device_name, std::uint32_t width, std::uint32_t height,
                                    double framerate);

// A node for `source` under the parent, scaled and centred to show all of it, with overflow
// visible (nodes of a camera or a screen keep the overflow "hidden" of the plain fit).
Result<sl::Node> visible_fit(const sl::SourceGraph& graph, const sl::Source& source,
                             std::string_view parent_source_id, std::uint32_t sort_order);

// A local file a command may open: an absolute path the user picked in a dialog this run, naming a
// regular file. Anything else is Generic/InvalidType "Unsupported file source location"; a path
// that was not picked is refused before anything touches the file system, and the path is never
// logged.
Result<void> check_picked_file(const StudioCommandContext& context, const std::string& path);

// A web page address a command may store: http or https, no user information, at most 8 KiB.
Result<void> check_web_url(std::string_view url);

// The file name of a POSIX path without its last extension ("logo.final.png" -> "logo.final",
// ".hidden" stays); separators at the end are ignored; empty for "..", "." or "/".
std::string file_stem(std::string_view path);
// The last '/'-separated component of a POSIX path ('\' is a plain character); none when the path
// ends without a name ("", "/", "..", ".").
std::optional<std::string> file_name(std::string_view path);

// ---- Registration ----------------------------------------------------------------------------

// A command body over the bound context and arguments; the command answers null on success.
template <class Args>
using Body = boost::asio::awaitable<Result<void>> (*)(const StudioCommandContext&, Args);

template <class Args, Body<Args> Fn>
boost::asio::awaitable<Result<platform::json::Value>> answering_null(std::shared_ptr<StudioCommandContext> context,
                                                                    Args args) {
  auto running = Fn(*context, std::move(args));
  Result<void> done = co_await std::move(running);
  if (!done) co_return std::move(done).error();
  co_return platform::json::Value();
}

// Adds the command: the runner binds "state" and each field of `Args` by its key, then runs `Fn`.
template <class Args, Body<Args> Fn>
void add(platform::shell::CommandTable& table, std::string name) {
  add_command<Args>(table, std::move(name), &answering_null<Args, Fn>);
}

// The same for a body that hands the context on to a step that may outlive the command's answer.
template <class Args>
using SharedBody = boost::asio::awaitable<Result<void>> (*)(std::shared_ptr<StudioCommandContext>, Args);

template <class Args, SharedBody<Args> Fn>
boost::asio::awaitable<Result<platform::json::Value>> answering_null_shared(std::shared_ptr<StudioCommandContext> context,
                                                                           Args args) {
  auto running = Fn(std::move(context), std::move(args));
  Result<void> done = co_await std::move(running);
  if (!done) co_return std::move(done).error();
  co_return platform::json::Value();
}

template <class Args, SharedBody<Args> Fn>
void add_shared(platform::shell::CommandTable& table, std::string name) {
  add_command<Args>(table, std::move(name), &answering_null_shared<Args, Fn>);
}

}  // namespace Quorvinta::commands::studio::new_sources
