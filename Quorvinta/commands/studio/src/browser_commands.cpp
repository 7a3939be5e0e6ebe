// Browser sources (a web page's size and address, each change relaunching the page through the
// media stream manager) and a camera's virtual background (blurred, or an image the compositor
// loads). Addresses, sizes and image files are checked before anything changes; no studio
// hold is kept while an engine is awaited.
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/records/media_source_commands.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "platform/log/log.hpp"
#include "command_groups.hpp"
#include "compositor.hpp"
#include "engine_deadline.hpp"
#include "input_checks.hpp"
#include "media_requests.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/errors/report.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
namespace mse = shared_lib::media_stream::events::media_state_events;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;

// Refuses in three steps before the graph is touched: the size itself, then a missing video, then
// a source of another kind. The new size is set in the local graph here, so the plan does not ask
// for the record to be applied as the banner commands do. The same key goes into the graph and the
// record, so this client and its peers hold the change under one key.
Result<Planned> set_browser_size(const rec::SetBrowserSizeArgs& args, const std::string& key, sl::StudioState& studio) {
  if (auto ok = check_browser_size(args.width, args.height, args.id); !ok) return std::move(ok).error();
  const sl::Source* source = studio.graph.get_source(args.id);
  // A missing source and a source without video get the same answer. A devices source with only a
  // microphone is therefore refused as NotFound here and never reaches the type check below.
  if (source == nullptr || source->video() == nullptr) {
    return ApplicationError(GraphError::make(ErrorCode::NotFound, "No source video found", args.id));
  }
  if (!source->is<sl::BrowserSource>()) {
    return ApplicationError(GraphError::make(ErrorCode::InvalidType, "Source is not a BrowserSource", args.id));
  }
  auto changed = studio.graph.set_video_dimensions(args.id, key, args.width, args.height);
  // Nothing has been planned yet, so a refusal by the graph reaches neither the media stream
  // manager nor the peers.
  if (!changed) return ApplicationError(std::move(changed).error());
  Planned planned;
  // Only prepares the request: it is sent when the plan's Engines step calls it with the context.
  planned.engines = tell_media<mse::SetBrowserSize>(args.id, args.width, args.height);
  planned.awaited = true;
  planned.record = sl::StateChange{sl::StateChange::SetVideoDimensions{args.id, key, args.width, args.height}};
  return planned;
}

// Checks the address first, then leaves finding the source to the graph, whose error is passed on
// as it is. Unlike the size command, the engine step here does two things in turn: it keeps the
// address in the settings store, then tells the page.
Result<Planned> set_browser_url(const rec::SetBrowserUrlArgs& args, const std::string& key, sl::StudioState& studio) {
  if (auto ok = check_browser_url(args.url, args.id); !ok) return std::move(ok).error();
  auto changed = studio.graph.set_browser_url(args.id, key, args.url);
  if (!changed) return ApplicationError(std::move(changed).error());
  Planned planned;
  // The address is kept as this user's choice before the page is told: only a page at the
  // address its client's user set may reach this machine's network.
  planned.engines = [tell = tell_media<mse::SetBrowserUrl>(args.id, args.url), id = args.id,
                     url = args.url](const StudioCommandContext& context) {
    // A failed write to the settings store is logged as a warning and not returned. The page is
    // still told its address, and the command's answer depends on the manager alone.
    if (auto kept = Quorvinta::store::set_local_page_url(*context.settings_store, id, url); !kept) {
      shared_lib::errors::log_error(platform::log::get(kCommandsLogTarget), spdlog::level::warn, "failed local record",
                                    "The page's address was not kept", kept.error());
    }
    return tell(context);
  };
  planned.awaited = true;
  planned.record = sl::StateChange{sl::StateChange::SetBrowserUrl{args.id, key, args.url}};
  return planned;
}

// The entry's check step: it is handed the context, which the change step is not, and so can use
// the shell and the resource directory to judge the image file. No background data and a
// background that is not an image pass at once, as neither names a file.
Result<void> virtual_background_allowed(const StudioCommandContext& context, const rec::SetVirtualBackgroundArgs& args) {
  if (!args.virtual_background_data) return {};
  const auto* image = std::get_if<sl::source::virtual_background::Image>(&*args.virtual_background_data);
  if (image == nullptr) return {};
  return check_background_image(image->path, context.shell, context.resource_dir, args.source_id);
}

// Asks the compositor to load the image for the source's background and awaits its answer.
boost::asio::awaitable<Result<void>> load_background(std::shared_ptr<graphics_engine::GraphicsSender> graphics,
                                                     std::string source_id, std::string path,
                                                     shared_lib::errors::events::EngineDeadline deadline) {
  // Without a sender there is nobody to answer, so the closed-queue error is returned at once and
  // the deadline is not waited out.
  if (!graphics) co_return detail::compositor_closed();
  auto reply = graphics->set_virtual_background(std::move(source_id), std::move(path));
  auto receiving = shared_lib::errors::events::receive_within<void>(std::move(reply), std::move(deadline));
  co_return co_await std::move(receiving);
}

// Sets the background in the graph and plans the record for each kind of background, but plans an
// engine step only for an image. The other cases have no file to load, so they finish without
// waiting for the compositor.
Result<Planned> set_virtual_background(const rec::SetVirtualBackgroundArgs& args, const std::string& key,
                                       sl::StudioState& studio) {
  auto changed = studio.graph.set_virtual_background(args.source_id, key, args.virtual_background_data);
  if (!changed) return ApplicationError(std::move(changed).error());
  Planned planned;
  planned.record =
      sl::StateChange{sl::StateChange::SetVirtualBackground{key, args.source_id, args.virtual_background_data}};
  const auto* image = args.virtual_background_data
                          ? std::get_if<sl::source::virtual_background::Image>(&*args.virtual_background_data)
                          : nullptr;
  if (image != nullptr) {
    // The id and the path are copied into the step: args is a reference and image points into it,
    // while the step runs after this function has returned.
    planned.engines = [source_id = args.source_id, path = image->path](const StudioCommandContext& context) {
      return load_background(context.graphics, source_id, path, detail::deadline_of(context));
    };
    planned.awaited = true;
  }
  return planned;
}

}  // namespace

void add_browser_commands(platform::shell::CommandTable& table) {
  // Size and address share this order: the manager is awaited first, and the record and the event
  // come after it. Release fits this, as the wait comes straight after the change and no hold may
  // last through it.
  const std::vector<Step> after_the_manager{Step::Engines, Step::Share, Step::Event};
  add_entry(table, Entry<rec::SetBrowserSizeArgs>{.name = "set_browser_size",
                                                   .lock = LockPattern::Release,
                                                   .order = after_the_manager,
                                                   .change = set_browser_size});
  add_entry(table, Entry<rec::SetBrowserUrlArgs>{.name = "set_browser_url",
                                                  .lock = LockPattern::Release,
                                                  .order = after_the_manager,
                                                  .change = set_browser_url});
  // The other way round from the two above: the record and the event go out first and the
  // compositor is asked last, so a failed image load is answered when the peers have already been
  // sent the background.
  add_entry(table, Entry<rec::SetVirtualBackgroundArgs>{.name = "set_virtual_background",
                                                         .lock = LockPattern::Downgrade,
                                                         .order = {Step::Share, Step::Event, Step::Engines},
                                                         .change = set_virtual_background,
                                                         .check = virtual_background_allowed});
}

}  // namespace Quorvinta::commands::studio
