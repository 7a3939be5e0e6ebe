// The studio-wide look: the participants' name captions, their headline line, and the theme the
// captions and audio avatars are drawn with. Each answers the studio settings.
#include "Quorvinta/commands/studio/display_names.hpp"
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "Quorvinta/records/replies.hpp"
#include "Quorvinta/records/structure_commands.hpp"
#include "command_groups.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "structure_steps.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
using platform::json::Value;
using shared_lib::errors::ApplicationError;
using structure::Reply;
using ContextPtr = std::shared_ptr<StudioCommandContext>;

// Shares the record built from the document, emits "studio_event" and answers the settings, all
// under one read lock. The setting has changed by then: the record leaves also after an engine's
// `failure`, which is then the answer.
boost::asio::awaitable<Reply> finish(const StudioCommandContext& context,
                                     std::function<sl::StateChange(const sl::StudioState&)> record,
                                     std::optional<ApplicationError> failure) {
  std::string settings;
  {
    auto finish_guard = co_await context.studio->read();
    share(context, record(*finish_guard));
    emit_event(context, *finish_guard);
    settings = Quorvinta::records::studio_settings_reply(finish_guard->settings);
  }
  if (failure) co_return std::move(*failure);
  auto parsed = Value::parse(settings);
  if (!parsed) co_return ApplicationError::generic(shared_lib::errors::ErrorCode::Error, "Invalid settings reply");
  co_return std::move(*parsed);
}

boost::asio::awaitable<Reply> set_display_names(ContextPtr context, rec::SetDisplayNamesArgs args) {
  std::optional<ApplicationError> failure;
  if (args.display_names) {
    // Stored first, then every caption is taken down and built again (also when they were on).
    {
      auto names_guard = co_await context->studio->write();
      names_guard->settings.display_names = true;
    }
    auto rebuilding = display_names::refresh_display_names(*context, std::nullopt);
    if (auto rebuilt = co_await std::move(rebuilding); !rebuilt) failure = std::move(rebuilt).error();
  } else {
    auto removing = display_names::update_display_names(*context, std::nullopt, false, false);
    if (auto removed = co_await std::move(removing); !removed) failure = std::move(removed).error();
  }
  auto finishing = finish(
      *context,
      [flag = args.display_names](const sl::StudioState&) { return sl::StateChange{sl::StateChange::SetDisplayNames{flag}}; },
      std::move(failure));
  co_return co_await std::move(finishing);
}

boost::asio::awaitable<Reply> set_display_name_headlines(ContextPtr context, rec::SetDisplayNameHeadlinesArgs args) {
  sl::SourceGraph removed;
  {
    auto headline_guard = co_await context->studio->write();
    headline_guard->settings.display_name_headlines = args.display_name_headlines;
    if (!headline_guard->settings.display_names) removed = headline_guard->remove_client_display_names(std::nullopt);
  }
  std::optional<ApplicationError> failure;
  if (!removed.nodes.empty() || !removed.dynamic_nodes.empty()) {
    auto removing = utils::apply_removal({}, *context, removed);
    if (auto pushed = co_await std::move(removing); !pushed) failure = std::move(pushed).error();
  } else {
    auto rebuilding = display_names::refresh_display_names(*context, std::nullopt);
    if (auto rebuilt = co_await std::move(rebuilding); !rebuilt) failure = std::move(rebuilt).error();
  }
  auto finishing = finish(
      *context,
      [flag = args.display_name_headlines](const sl::StudioState&) {
        return sl::StateChange{sl::StateChange::SetDisplayNameHeadlines{flag}};
      },
      std::move(failure));
  co_return co_await std::move(finishing);
}

boost::asio::awaitable<Reply> set_theme(ContextPtr context, rec::SetThemeArgs args) {
  sl::Theme old_theme;
  {
    auto theme_guard = co_await context->studio->write();
    old_theme = std::exchange(theme_guard->settings.theme, args.theme);
  }
  const sl::Theme& theme = args.theme;
  // The avatars are drawn with the colour, the corner radius and the border; the captions with
  // the colour and the font.
  const bool colour_changed = old_theme.primary_color != theme.primary_color;
  // The theme is stored: what fails below is answered after the record left.
  std::optional<ApplicationError> failure;
  if (colour_changed || old_theme.corner_radius != theme.corner_radius || old_theme.border != theme.border) {
    auto redrawing = utils::update_audio_avatars(*context, nullptr);
    auto redrawn = co_await std::move(redrawing);
    // A redraw that failed part way still pushes what it changed.
    utils::AvatarUpdate avatars = redrawn ? std::move(*redrawn) : std::move(redrawn.error().done);
    if (!redrawn) failure = redrawn.error().error;
    if (!(avatars.diff == sl::StudioDiff{})) {
      auto pushing = utils::push_studio_diff(std::move(avatars.removed_sources), std::move(avatars.removed_nodes), {},
                                             {}, *context, avatars.diff);
      if (auto pushed = co_await std::move(pushing); !pushed && !failure) failure = std::move(pushed).error();
    }
  }
  if (colour_changed || old_theme.font_name != theme.font_name) {
    auto rebuilding = display_names::refresh_display_names(*context, std::nullopt);
    if (auto rebuilt = co_await std::move(rebuilding); !rebuilt && !failure) failure = std::move(rebuilt).error();
  }
  auto finishing = finish(
      *context,
      [](const sl::StudioState& studio) { return sl::StateChange{sl::StateChange::SetTheme{studio.settings.theme}}; },
      std::move(failure));
  co_return co_await std::move(finishing);
}

}  // namespace

void add_display_commands(platform::shell::CommandTable& table) {
  add_command<rec::SetDisplayNamesArgs>(table, "set_display_names", set_display_names);
  add_command<rec::SetDisplayNameHeadlinesArgs>(table, "set_display_name_headlines", set_display_name_headlines);
  add_command<rec::SetThemeArgs>(table, "set_theme", set_theme);
}

}  // namespace Quorvinta::commands::studio
