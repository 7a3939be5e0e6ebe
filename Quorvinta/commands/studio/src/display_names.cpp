/*
 * Builds, animates and removes the name and headline boxes drawn over clients' cameras. A refresh
 * runs the internal update twice, first to remove and then to build. The building pass copies the
 * matching cameras and clients out of the studio, has the compositor measure their texts, and
 * gathers the new boxes in a separate graph. That graph is merged under one write hold and then
 * pushed to the engines as a diff. Studio holds are dropped before compositor requests and pushes,
 * so the display setting is read again before the merge.
 */
#include "Quorvinta/commands/studio/display_names.hpp"

#include "Quorvinta/commands/studio/utils.hpp"
#include "compositor.hpp"
#include "node_graphics.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/utils/random.hpp"
#include "shared_lib/errors/report.hpp"

#include <cmath>
#include <limits>

namespace Quorvinta::commands::studio::display_names {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;
namespace gm = graphics_engine::message;

namespace {

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

// Geometry of the 1920 x 1080 reference space, in single precision as the boxes are placed.
constexpr float kWidth = 1920.0f;
constexpr float kHeight = 1080.0f;
// Margins are fractions of the reference size: 1920 / 48 gives 40 at the side and 1080 / 54 gives
// 20 at the bottom.
constexpr float kHorizontalMargin = 1.0f / 48.0f;
constexpr float kVerticalMargin = 1.0f / 54.0f;
constexpr std::uint32_t kNameBoxHeight = 108;      // 1080 / 10
constexpr std::uint32_t kHeadlineBoxHeight = 90;   // 1080 / 12
constexpr std::uint32_t kHeadlineTextHeight = 40;
constexpr std::uint32_t kHeadlineOverlap = 4;
constexpr float kCornerRadius = 540.0f;

// Nearest integer, halves away from zero.
std::int64_t nearest(float x) { return static_cast<std::int64_t>(std::round(x)); }
// A float as unsigned 32 bits, saturating (negative and NaN give 0).
std::uint32_t as_unsigned(float x) {
  // Written as a negation so that NaN, for which every comparison is false, also ends here.
  if (!(x > 0)) return 0;
  // As a float this limit is 2^32, so whatever gets past it fits the cast; converting a larger
  // value would be undefined behaviour.
  if (x >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

// Both side margins together: 2 x 40 = 80. It is the width a box has beyond its text.
std::uint32_t box_inset() { return as_unsigned(static_cast<float>(nearest(kHorizontalMargin * 2.0f * kWidth))); }
float box_left() { return kWidth * kHorizontalMargin; }
std::uint32_t name_bottom_margin() { return static_cast<std::uint32_t>(nearest(kHeight * kVerticalMargin)); }

// The widest text that still leaves room for the inset: 1920 - 80 = 1840. The comparison comes
// first because the unsigned subtraction would wrap instead of going negative.
std::uint32_t text_request_width() {
  const std::uint32_t inset = box_inset();
  if (inset > static_cast<std::uint32_t>(kWidth)) {
    logger().warn("Display name width is too small, resolving to 10");
    return 10;
  }
  return static_cast<std::uint32_t>(kWidth) - inset;
}

std::uint32_t name_text_request_height() {
  // Computed in signed 64 bits so that a negative result can be seen. With the present constants
  // it is 108 - 54 = 54.
  const std::int64_t height =
      static_cast<std::int64_t>(kNameBoxHeight) - as_unsigned(static_cast<float>(nearest(kVerticalMargin * kHeight * 2.7f)));
  if (height < 0) {
    logger().warn("Display name height is too small, resolving to 10");
    return 10;
  }
  return static_cast<std::uint32_t>(height);
}

sl::GraphicsNodeData box_graphics(float x, float y, std::optional<sl::CornerRadius> corner_radius) {
  sl::GraphicsNodeData g = detail::new_node_graphics(x, y);
  g.corner_radius = corner_radius;
  return g;
}

std::string new_key() { return shared_lib::utils::random_string(24); }

sl::FontQuery theme_font(const std::string& font_name) {
  sl::FontQuery font;
  font.family_name = font_name;
  return font;
}

// Appends to out and keeps what is there, so the slides of several boxes can be gathered in one
// list.
void attach(std::vector<sl::NodeTransition>& out, const std::string& node_id,
            const std::vector<sl::Transition>& list) {
  for (const auto& transition : list) out.push_back({node_id, transition});
}

// One box with its text: the box under the camera, the text centred in it.
struct BoxParts {
  sl::Source box;
  sl::Source text;
  sl::Node box_node;
  sl::Node text_node;
};

// Sizes the box from the measured text, so the compositor's layout must be known first. The box
// node hangs under the camera and the text node under the box, which makes the text's position
// relative to its box.
BoxParts make_box(std::string box_id, const std::string& camera_id, std::uint32_t sort_order, sl::Rgba box_colour,
                  std::uint32_t box_height, float y, std::optional<sl::CornerRadius> corner,
                  std::string text_id, std::string text, const sl::FontQuery& font, sl::Rgba text_colour,
                  const graphics_engine::TextMeasurement& layout) {
  // A text measured 300 wide gets a box of 380, and text_x below becomes 40, the same as the side
  // margin.
  const std::uint32_t box_width = box_inset() + layout.width;
  // box_id is copied here because the text node still needs it as its parent; it is moved only at
  // that last use.
  sl::ShapeSource shape{.id = box_id, .key = new_key(), .name = "Display name shape", .color = box_colour,
                        .width = box_width, .height = box_height, .shape_type = sl::ShapeType::Rectangle};
  sl::TextSource label{.id = std::move(text_id), .key = new_key(), .name = "Display name", .text = std::move(text),
                       .font_query = font, .font_size = layout.font_size, .font_color = text_colour,
                       .width = layout.width, .height = layout.height};
  BoxParts parts{sl::Source{std::move(shape)}, sl::Source{std::move(label)}, {}, {}};
  parts.box_node = sl::Node::for_source(parts.box, camera_id, sort_order)
                       .with_graphics(box_graphics(box_left(), y, corner));
  const float text_x = (static_cast<float>(box_width) - static_cast<float>(layout.width)) / 2.0f;
  // A 54 high text in the 108 high name box starts at 27.
  const float text_y = (static_cast<float>(box_height) - static_cast<float>(layout.height)) / 2.0f;
  parts.text_node = sl::Node::for_source(parts.text, std::move(box_id), 0)
                        .with_graphics(box_graphics(text_x, text_y, std::nullopt));
  return parts;
}

// Consumes the parts, so a caller reads the box's width or node id before calling it.
sl::SourceGraph into_graph(BoxParts parts) {
  return sl::SourceGraph::from_dynamic_parts({std::move(parts.box), std::move(parts.text)},
                                            {std::move(parts.box_node), std::move(parts.text_node)});
}

}  // namespace

// Returns the boxes and their slides without changing the document; merging is the caller's part.
// It takes its own read hold, so the caller must not be holding the studio for writing.
boost::asio::awaitable<Result<std::pair<sl::SourceGraph, std::vector<sl::NodeTransition>>>>
build_display_name_graph(const StudioCommandContext& context, sl::DevicesSource devices_source,
                         sl::Client client, bool animate) {
  using Built = std::pair<sl::SourceGraph, std::vector<sl::NodeTransition>>;
  if (!devices_source.video) {
    co_return ApplicationError(GraphError::make(ErrorCode::InvalidType,
                                                "Failed to get video size, device source does not have video",
                                                devices_source.id));
  }
  const std::uint32_t video_height = devices_source.video->height;
  // A reference into the by-value parameter, which lives in the coroutine frame and so stays valid
  // across the suspensions.
  const std::string& cid = devices_source.client_id;
  const std::string name_box_id = std::string(sl::graph::kDisplayNamePrefix) + cid;
  const std::string headline_box_id = std::string(sl::graph::kHeadlinePrefix) + cid;
  const std::string headline = client.display_name_headline.value_or(std::string());

  std::string font_name;
  sl::Rgb primary{};
  bool names_on = false;
  bool show_headline = false;
  {
    // The settings are copied out under this hold, since it ends before the compositor is asked.
    // An empty headline counts as no headline even when headlines are on.
    auto build_guard = co_await context.studio->read();
    const sl::StudioSettings& settings = build_guard->settings;
    font_name = settings.theme.font_name;
    primary = settings.theme.primary_color;
    names_on = settings.display_names;
    show_headline = settings.display_name_headlines && !headline.empty();
    const sl::SourceGraph& graph = build_guard->graph;
    if (graph.get_source(name_box_id) != nullptr) {
      // Built already: a rebuild happens only after a removal (refresh).
      Built existing;
      // The empty graph tells the caller there is nothing to add, so existing boxes are not built
      // twice.
      if (!animate) co_return existing;
      const auto existing_slides = sl::graph::display_name_transitions(video_height);
      // The slide list is used in pairs: 0 and 1 for the name box, 2 and 3 for the headline box.
      // The even entry is chosen when the box is to be shown, the odd one otherwise.
      const std::pair<const std::string*, const std::vector<sl::Transition>*> boxes[] = {
          {&name_box_id, &existing_slides[names_on ? 0 : 1]},
          {&headline_box_id, &existing_slides[names_on && show_headline ? 2 : 3]}};
      for (const auto& [box_id, list] : boxes) {
        const std::vector<std::string> node_ids = graph.node_ids_of_source(*box_id);
        // A client without a headline box has no node here, which is normal and no error.
        if (node_ids.empty()) continue;
        auto node = graph.node_or_err(node_ids.front());
        if (!node) co_return ApplicationError(std::move(node).error());
        attach(existing.second, (*node)->id, *list);
      }
      co_return existing;
    }
  }

  const std::uint32_t request_width = text_request_width();
  const sl::FontQuery font = theme_font(font_name);
  // Each text keeps its own laid-out section in the compositor, under its text source's id.
  auto asking_name = detail::ask_compositor<graphics_engine::TextMeasurement>(
      context, gm::UpdateDisplayName{client.id, client.display_name, font, {1, 1, 1, 1}, request_width,
                                     name_text_request_height(), {}});
  auto name_layout = co_await std::move(asking_name);
  if (!name_layout) co_return std::move(name_layout).error();

  const auto slides = sl::graph::display_name_transitions(video_height);
  std::vector<sl::NodeTransition> transitions;
  sl::SourceGraph headline_part;
  std::uint32_t headline_width = 0;
  if (show_headline) {
    // The "_hl" suffix keeps the headline's section apart from the name's, which is stored under
    // the plain client id.
    auto asking_headline = detail::ask_compositor<graphics_engine::TextMeasurement>(
        context, gm::UpdateDisplayName{client.id + "_hl", headline, font, {0, 0, 0, 1}, request_width,
                                       kHeadlineTextHeight, {}});
    auto headline_layout = co_await std::move(asking_headline);
    if (!headline_layout) co_return std::move(headline_layout).error();
    // 1080 - 90 - 20 = 970, the top edge of the headline box.
    const float headline_y = kHeight - static_cast<float>(kHeadlineBoxHeight) - kHeight * kVerticalMargin;
    BoxParts parts = make_box(headline_box_id, devices_source.id, 1, {1, 1, 1, 1}, kHeadlineBoxHeight, headline_y,
                              sl::CornerRadius{0, kCornerRadius, kCornerRadius, 0}, client.id + "_hl", headline,
                              font, {0, 0, 0, 1}, *headline_layout);
    // make_box puts a ShapeSource in box, so the pointer is not null. The width has to be read
    // before the parts are moved into their graph.
    headline_width = parts.box.get_if<sl::ShapeSource>()->width;
    if (animate) attach(transitions, parts.box_node.id, slides[names_on ? 2 : 3]);
    headline_part = into_graph(std::move(parts));
  }

  // The same sum as in make_box, needed earlier because the corner passed to make_box depends on
  // it.
  const std::uint32_t name_width = box_inset() + name_layout->width;
  // Half of 90 is 45. With a name box of 380, a headline box of 430 squares the corner, as 385 >
  // 380, and one of 420 does not. The first comparison in the test keeps the unsigned subtraction
  // from wrapping.
  const std::uint32_t half_headline = kHeadlineBoxHeight / 2;
  // The name box's corner rests on a headline box that sticks out by more than half its height.
  const bool corner_rests = show_headline && headline_width > half_headline && headline_width - half_headline > name_width;
  // Without a headline the box starts at 1080 - 108 - 20 = 952. With one it starts at 866 and ends
  // at 974, covering the top 4 of the headline box at 970.
  const std::uint32_t name_y =
      show_headline
          ? static_cast<std::uint32_t>(kHeight) - kNameBoxHeight - (name_bottom_margin() + kHeadlineBoxHeight - kHeadlineOverlap)
          : static_cast<std::uint32_t>(kHeight) - kNameBoxHeight - name_bottom_margin();
  // White text on a dark theme colour, black on a light one.
  const float shade = sl::is_dark_colour(primary) ? 1.0f : 0.0f;
  BoxParts name = make_box(name_box_id, devices_source.id, 0, {primary[0], primary[1], primary[2], 1.0f},
                           kNameBoxHeight, static_cast<float>(name_y),
                           sl::CornerRadius{0, kCornerRadius, corner_rests ? 0.0f : kCornerRadius, 0}, client.id,
                           client.display_name, font, {shade, shade, shade, 1.0f}, *name_layout);
  if (animate) attach(transitions, name.box_node.id, slides[names_on ? 0 : 1]);
  sl::SourceGraph built = into_graph(std::move(name));
  // With no headline this part is still empty and adds nothing.
  built.absorb(std::move(headline_part));
  co_return Built{std::move(built), std::move(transitions)};
}

namespace {

// The setting itself is the studio's, changed only by its record: the captions follow it here.
boost::asio::awaitable<Result<void>> update(const StudioCommandContext& context, std::optional<sl::ChangeSet> changes,
                                            bool enabled, bool animate) {
  // A write hold because the removal edits the graph at once; the selecting path only reads and
  // downgrades it.
  auto update_guard = co_await context.studio->write();

  // Only this combination takes boxes out of the document. The removed part is kept so that the
  // engines can be told about it after the hold is released.
  if (!enabled && !animate) {
    sl::SourceGraph removed = update_guard->remove_client_display_names(changes);
    update_guard.unlock();
    auto removing = utils::apply_removal({}, context, removed);
    co_return co_await std::move(removing);
  }

  // Copies, not pointers: the maps may change while the boxes are being built without a hold.
  std::vector<std::pair<sl::DevicesSource, sl::Client>> selected;
  {
    auto select_guard = std::move(update_guard).downgrade();
    const sl::StudioState& state = *select_guard;
    for (const auto* map : {&state.graph.sources, &state.graph.dynamic_sources}) {
      for (const auto& [id, source] : *map) {
        const auto* devices = source.get_if<sl::DevicesSource>();
        // A source heard only has no picture to caption.
        if (devices == nullptr || devices->is_extra.value_or(false) || !devices->video) continue;
        auto client = state.clients.find(devices->client_id);
        if (client == state.clients.end()) continue;
        // Without a change set every captioned client qualifies. With one, ids found only in
        // removed are passed over, so a client that left gets no new box.
        if (changes && !changes->added.contains(client->first) && !changes->updated.contains(client->first)) continue;
        selected.emplace_back(*devices, client->second);
      }
    }
  }

  sl::SourceGraph accumulated;
  std::vector<sl::NodeTransition> transitions;
  // The first box that could not be built is the answer; the other clients still get theirs.
  std::optional<shared_lib::errors::ApplicationError> build_failure;
  for (auto& [camera, participant] : selected) {
    auto building = build_display_name_graph(context, std::move(camera), std::move(participant), animate);
    auto built = co_await std::move(building);
    // If the second of three clients fails, the first and third are still merged and pushed, and
    // the second's error is returned at the end.
    if (!built) {
      if (!build_failure) build_failure = std::move(built).error();
      continue;
    }
    accumulated.absorb(std::move(built->first));
    transitions.insert(transitions.end(), std::make_move_iterator(built->second.begin()),
                       std::make_move_iterator(built->second.end()));
  }
  // Taken before the merge, which moves the graph's contents away.
  sl::StudioDiff diff = sl::StudioDiff::from_added_graph(accumulated);
  {
    auto merge_guard = co_await context.studio->write();
    // Names turned off while the boxes were built: the setting's own change took them down,
    // and these stay out.
    if (enabled && !merge_guard->settings.display_names) co_return Result<void>{};
    (void)merge_guard->graph.merge(std::move(accumulated));
  }
  auto pushing = utils::push_studio_diff({}, {}, {}, std::move(transitions), context, diff);
  auto pushed = co_await std::move(pushing);
  // A build failure takes precedence over a push failure, but is returned only after the push has
  // run.
  if (build_failure) co_return std::move(*build_failure);
  co_return pushed;
}

}  // namespace

boost::asio::awaitable<Result<void>> update_display_names(const StudioCommandContext& context,
                                                          std::optional<sl::ChangeSet> changes,
                                                          bool enabled, bool animate) {
  auto updating = update(context, std::move(changes), enabled, animate);
  co_return co_await std::move(updating);
}

boost::asio::awaitable<Result<void>> refresh_display_names(const StudioCommandContext& context,
                                                           std::optional<sl::ChangeSet> changes) {
  // An empty change set means nothing to do, unlike nullopt, which means every client.
  if (changes && changes->added.empty() && changes->removed.empty() && changes->updated.empty()) {
    co_return Result<void>{};
  }
  if (changes) {
    // Updated clients must lose their old box first, because the builder leaves an existing one
    // alone. With updated {a} and removed {b}, the first pass gets both as removed and the second
    // builds only a.
    for (const auto& id : changes->updated) changes->removed.insert(id);
  }
  {
    auto setting_guard = co_await context.studio->read();
    if (!setting_guard->settings.display_names) co_return Result<void>{};
  }
  // Neither step touches the setting: a change of it made meanwhile stands, here as on the peers.
  // The boxes are out of the document once the removal ran, whatever its push answered: they are
  // built again all the same, and the first failure is returned.
  auto removing = update(context, changes, false, false);
  // Awaited to its end before the rebuild starts; otherwise the builder could still find the old
  // boxes and return nothing to add.
  auto removed = co_await std::move(removing);
  auto rebuilding = update(context, std::move(changes), true, true);
  auto rebuilt = co_await std::move(rebuilding);
  if (!removed) co_return removed;
  co_return rebuilt;
}

}  // namespace Quorvinta::commands::studio::display_names
