// The studio's banners and tickers: added, updated, removed. Each change is its records, applied
// here through the peers' apply and shared before it is announced; an update of a banner that a scene shows also brings the media layer's
// overlays in line with the new text, with no studio hold kept while the media layer answers.
#include <algorithm>

#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/records/media_source_commands.hpp"
#include "command_groups.hpp"
#include "input_checks.hpp"
#include "media_requests.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
using shared_lib::errors::ApplicationError;

constexpr std::uint32_t kBannerSpacing = 0x100000;
constexpr std::uint32_t kFirstBannerSortOrder = 0x100002;
constexpr std::uint32_t kTopSortOrder = 0xFFFFFFFF;
constexpr std::uint32_t kNewBannerWidth = 1920;
constexpr std::uint32_t kNewBannerHeight = 1080;

std::uint32_t highest_banner_sort_order(const sl::StudioState& studio) {
  std::uint32_t highest = 0;
  for (const auto& [id, banner] : studio.banners) highest = std::max(highest, banner.sort_order);
  return highest;
}

// One write hold: the sort order is read and the banner inserted under it, so two banners
// added at once never share an order. When a step above the highest would pass the top of the
// range, the banners are re-spaced first (and the re-spacing shared before the new banner).
boost::asio::awaitable<Result<platform::json::Value>> add_banner(std::shared_ptr<StudioCommandContext> context,
                                                                 rec::AddBannerArgs args) {
  sl::BannerSource banner;
  banner.id = make_change_key();
  banner.key = make_change_key();
  banner.content = std::move(args.content);
  banner.width = kNewBannerWidth;
  banner.height = kNewBannerHeight;
  banner.banner_type = args.banner_type;

  auto locking = StudioHold::write(context->studio);
  StudioHold hold = co_await std::move(locking);
  sl::StudioState& studio = *hold.writable();
  // The records are the change, applied here as every peer applies them.
  if (!studio.banners.empty() && highest_banner_sort_order(studio) > kTopSortOrder - kBannerSpacing) {
    sl::StateChange rebalance{sl::StateChange::RebalanceBannerSortOrder{}};
    if (auto applied = apply_records(studio, {rebalance}, context->local_client_id); !applied) {
      hold.release();
      co_return std::move(applied).error();
    }
    share(*context, std::move(rebalance));
  }
  if (studio.banners.empty()) {
    banner.sort_order = kFirstBannerSortOrder;
  } else {
    const std::uint32_t highest = highest_banner_sort_order(studio);
    banner.sort_order = highest + std::min(kBannerSpacing, kTopSortOrder - highest);
  }
  sl::StateChange added{sl::StateChange::AddBanner{std::move(banner)}};
  if (auto applied = apply_records(studio, {added}, context->local_client_id); !applied) {
    hold.release();
    co_return std::move(applied).error();
  }
  share(*context, std::move(added));
  emit_event(*context, studio);
  hold.release();
  co_return platform::json::Value();
}

// An id that names no banner is no error: the record still goes out. A banner a scene shows
// leaves the programme with its entry, here as on the peers: the record is the change, and the
// engines hear of the nodes it took out.
Result<Planned> remove_banner(const rec::SingleIdArgs& args, const std::string&, sl::StudioState&) {
  Planned planned;
  planned.record = sl::StateChange{sl::StateChange::RemoveBanner{args.id}};
  planned.apply = true;
  planned.push_changes = true;
  return planned;
}

// The record is the change: the banner with the new text, kind and key, in the list and, where a
// scene shows it, in the graph, here as on the peers.
Result<Planned> update_banner(const rec::UpdateBannerArgs& args, const std::string& key, sl::StudioState& studio) {
  auto found = studio.banner_mut(args.id);
  if (!found) return ApplicationError(std::move(found).error());
  sl::BannerSource banner = **found;
  banner.key = key;
  banner.content = args.content;
  banner.banner_type = args.banner_type;
  Planned planned;
  planned.record = sl::StateChange{sl::StateChange::AddBanner{std::move(banner)}};
  planned.apply = true;
  if (const sl::Source* shown = studio.graph.get_source(args.id); shown != nullptr && shown->get_if<sl::BannerSource>()) {
    // The overlays show the new text once the media layer has the document.
    planned.engines = push_document;
    planned.awaited = true;
  }
  return planned;
}

}  // namespace

void add_banner_commands(platform::shell::CommandTable& table) {
  add_command<rec::AddBannerArgs>(table, "add_banner", add_banner);
  add_entry(table, Entry<rec::SingleIdArgs>{.name = "remove_banner",
                                             .key = KeyPolicy::None,
                                             .lock = LockPattern::Hold,
                                             .order = {Step::Share, Step::Event, Step::Engines},
                                             .change = remove_banner});
  add_entry(table, Entry<rec::UpdateBannerArgs>{.name = "update_banner",
                                                 .lock = LockPattern::Hold,
                                                 .order = {Step::Share, Step::Engines, Step::Event},
                                                 .change = update_banner});
}

}  // namespace Quorvinta::commands::studio
