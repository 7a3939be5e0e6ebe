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

// The settings as the record leaves them, as the answer.
Result<Value> settings_reply(sl::StudioSettings settings) {
  auto parsed = Value::parse(Quorvinta::records::studio_settings_reply(settings));
  if (!parsed) return ApplicationError::generic(shared_lib::errors::ErrorCode::Error, "Invalid settings reply");
  return std::move(*parsed);
}

// The setting is the change, its record applied here as on the peers and shared in its place;
// the captions, derived entries of this document alone, follow with no hold kept, and their
// failure is only the answer.
Result<Planned> plan_setting(sl::StateChange record, sl::StudioSettings after, EngineStep captions) {
  auto reply = settings_reply(std::move(after));
  if (!reply) return std::move(reply).error();
  Planned planned;
  planned.record = std::move(record);
  planned.apply = true;
  planned.engines = std::move(captions);
  planned.awaited = true;
  planned.reply = std::move(*reply);
  return planned;
}

boost::asio::awaitable<Reply> run_setting(ContextPtr context, std::string_view name,
                                          std::function<Result<Planned>(sl::StudioState&)> change) {
  static const std::vector<Step> order{Step::Share, Step::Engines, Step::Event};
  detail::ErasedEntry entry{name, KeyPolicy::None, LockPattern::Release, &order,
                            [change = std::move(change)](const std::string&, sl::StudioState& studio) {
                              return change(studio);
                            }};
  auto changing = detail::run_change(std::move(entry), true, std::move(context));
  co_return co_await std::move(changing);
}

// Every caption is taken down and built again while names are on (also when they were on
// already); taken down when they are off.
boost::asio::awaitable<Result<void>> redo_captions(const StudioCommandContext& context, bool names_on) {
  if (names_on) {
    auto rebuilding = display_names::refresh_display_names(context, std::nullopt);
    co_return co_await std::move(rebuilding);
  }
  auto removing = display_names::update_display_names(context, std::nullopt, false, false);
  co_return co_await std::move(removing);
}

boost::asio::awaitable<Reply> set_display_names(ContextPtr context, rec::SetDisplayNamesArgs args) {
  const bool flag = args.display_names;
  auto setting = run_setting(std::move(context), "set_display_names", [flag](sl::StudioState& studio) {
    sl::StudioSettings after = studio.settings;
    after.display_names = flag;
    return plan_setting(sl::StateChange{sl::StateChange::SetDisplayNames{flag}}, std::move(after),
                        [flag](const StudioCommandContext& c) { return redo_captions(c, flag); });
  });
  co_return co_await std::move(setting);
}

// Headlines change the captions only while names are on; with names off, any left are taken down.
boost::asio::awaitable<Result<void>> redo_headlines(const StudioCommandContext& context) {
  bool names_on = false;
  {
    auto reading = StudioHold::read(context.studio);
    StudioHold hold = co_await std::move(reading);
    names_on = hold.state()->settings.display_names;
  }
  auto redoing = redo_captions(context, names_on);
  co_return co_await std::move(redoing);
}

boost::asio::awaitable<Reply> set_display_name_headlines(ContextPtr context, rec::SetDisplayNameHeadlinesArgs args) {
  const bool flag = args.display_name_headlines;
  auto setting = run_setting(std::move(context), "set_display_name_headlines", [flag](sl::StudioState& studio) {
    sl::StudioSettings after = studio.settings;
    after.display_name_headlines = flag;
    return plan_setting(sl::StateChange{sl::StateChange::SetDisplayNameHeadlines{flag}}, std::move(after),
                        [](const StudioCommandContext& c) { return redo_headlines(c); });
  });
  co_return co_await std::move(setting);
}

// The avatars are drawn with the colour, the corner radius and the border; the captions with
// the colour and the font.
boost::asio::awaitable<Result<void>> redraw_with_theme(const StudioCommandContext& context, sl::Theme old_theme,
                                                       sl::Theme theme) {
  const bool colour_changed = old_theme.primary_color != theme.primary_color;
  std::optional<ApplicationError> failure;
  if (colour_changed || old_theme.corner_radius != theme.corner_radius || old_theme.border != theme.border) {
    auto redrawing = utils::update_audio_avatars(context, nullptr);
    auto redrawn = co_await std::move(redrawing);
    // A redraw that failed part way still pushes what it changed.
    utils::AvatarUpdate avatars = redrawn ? std::move(*redrawn) : std::move(redrawn.error().done);
    if (!redrawn) failure = redrawn.error().error;
    if (!(avatars.diff == sl::StudioDiff{})) {
      auto pushing = utils::push_studio_diff(std::move(avatars.removed_sources), std::move(avatars.removed_nodes), {},
                                             {}, context, avatars.diff);
      if (auto pushed = co_await std::move(pushing); !pushed && !failure) failure = std::move(pushed).error();
    }
  }
  if (colour_changed || old_theme.font_name != theme.font_name) {
    auto rebuilding = display_names::refresh_display_names(context, std::nullopt);
    if (auto rebuilt = co_await std::move(rebuilding); !rebuilt && !failure) failure = std::move(rebuilt).error();
  }
  if (failure) co_return std::move(*failure);
  co_return Result<void>{};
}

boost::asio::awaitable<Reply> set_theme(ContextPtr context, rec::SetThemeArgs args) {
  auto setting = run_setting(std::move(context), "set_theme", [theme = std::move(args.theme)](sl::StudioState& studio) {
    sl::StudioSettings after = studio.settings;
    after.theme = theme;
    return plan_setting(sl::StateChange{sl::StateChange::SetTheme{theme}}, std::move(after),
                        [old_theme = studio.settings.theme, theme](const StudioCommandContext& c) {
                          return redraw_with_theme(c, old_theme, theme);
                        });
  });
  co_return co_await std::move(setting);
}

}  // namespace

void add_display_commands(platform::shell::CommandTable& table) {
  add_command<rec::SetDisplayNamesArgs>(table, "set_display_names", set_display_names);
  add_command<rec::SetDisplayNameHeadlinesArgs>(table, "set_display_name_headlines", set_display_name_headlines);
  add_command<rec::SetThemeArgs>(table, "set_theme", set_theme);
}

}  // namespace Quorvinta::commands::studio
