// Audio avatars: what a camera shows while it is muted or its device is gone.
#include "Quorvinta/commands/studio/utils.hpp"

#include "compositor.hpp"
#include "node_graphics.hpp"
#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/utils/random.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quorvinta::commands::studio::utils {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;
namespace gm = graphics_engine::message;

namespace {

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

// Side of the initials disc in its own units. The initials are laid out in these units too, since
// their node hangs under the disc and is scaled with it.
constexpr float kInitialsDisc = 130.0f;
// The longer side of the initials is scaled to this, half the disc's side.
constexpr float kInitialsBox = 65.0f;
constexpr float kRound = 216.0f;
// Share of the camera's frame that the picture, the disc and the voice shape are sized from: at
// 1920x1080 it gives 864 wide, 486 high, and 486 for the shorter side.
constexpr float kShare = 0.45f;

ApplicationError not_a_camera() {
  return GraphError::make(ErrorCode::Error, "Source is not a video device source");
}

// x rounded, halves away from zero, as unsigned 32 bits (saturating).
std::uint32_t nearest_u32(float x) {
  const float r = std::round(x);
  // Written as a negated test so that NaN, for which every comparison is false, ends up as 0
  // together with zero and negative values.
  if (!(r > 0)) return 0;
  // The literal becomes 2^32 as a float, so whatever passes this test fits. Casting a larger float
  // to the integer would be undefined.
  if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Decodes one UTF-8 scalar at `i` (malformed bytes count as one character each).
std::size_t next_char(std::string_view text, std::size_t i, char32_t& out) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The top bits of the first byte give the length. A stray continuation byte matches none of the
  // patterns and counts as length 1.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as one byte, so the loop below does not
  // read past the view.
  if (i + len > text.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds six bits: C2 A0 gives 0x02, shifted to 0x80, then or-ed with 0x20 to
  // 0xA0, the no-break space.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  out = c;
  return len;
}

// Compares decoded code points, not bytes, and does not depend on the locale. A name split by the
// ideographic space U+3000 therefore still yields two words.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Avatar ids are derived from the camera's id and come back on re-creation, while the key is drawn
// anew for each source built.
std::string new_key() { return shared_lib::utils::random_string(24); }

sl::GraphicsNodeData rounded_fit(float x, float y, float sx, float sy) {
  sl::GraphicsNodeData g = detail::new_node_graphics(x, y);
  g.scale_x = sx;
  g.scale_y = sy;
  g.corner_radius = sl::CornerRadius{kRound, kRound, kRound, kRound};
  g.crop = sl::crop::Fit{};
  return g;
}

// The source is a plain rectangle; any rounding comes from the graphics of the node that shows it.
sl::Source shape(std::string id, std::string name, sl::Rgba colour, std::uint32_t width, std::uint32_t height) {
  return sl::Source{sl::ShapeSource{.id = std::move(id), .key = new_key(), .name = std::move(name), .color = colour,
                                    .width = width, .height = height, .shape_type = sl::ShapeType::Rectangle}};
}

// The ids of both kinds of entry of a graph.
void add_ids(sl::IdSet& sources, sl::IdSet& nodes, const sl::SourceGraph& graph) {
  // Serves both directions: the caller passes the removed sets of a change set for a destroyed
  // avatar and the added sets for a created one.
  for (const auto& id : graph.source_ids()) sources.insert(id);
  for (const auto* map : {&graph.nodes, &graph.dynamic_nodes}) {
    for (const auto& [id, node] : *map) nodes.insert(id);
  }
}

void merge_update(AvatarUpdate& into, AvatarUpdate&& from) {
  into.diff.merge(std::move(from.diff));
  into.removed_sources.insert(into.removed_sources.end(), std::make_move_iterator(from.removed_sources.begin()),
                              std::make_move_iterator(from.removed_sources.end()));
  into.removed_nodes.insert(into.removed_nodes.end(), std::make_move_iterator(from.removed_nodes.begin()),
                            std::make_move_iterator(from.removed_nodes.end()));
}

// A re-created avatar: the sources that came back under their old ids are updated, not removed
// (else the compositor would drop the new ones); its old nodes stay removed.
void merge_recreation(AvatarUpdate& into, AvatarUpdate&& created) {
  // Has to run before the merge, while both sides still tell old from new. If a picture avatar
  // turns into an initials one, the background and voice ids become updated, the picture's id
  // stays removed, and the disc and text ids stay added.
  sl::ChangeSet& sources = created.diff.sources;
  for (auto it = sources.added.begin(); it != sources.added.end();) {
    // The erase count doubles as the test for whether this id was taken out earlier in the same
    // update.
    if (into.diff.sources.removed.erase(*it) > 0) {
      into.diff.sources.updated.insert(*it);
      // The old record must go too, or the engines would be handed a removed source whose id is in
      // use again.
      std::erase_if(into.removed_sources, [&](const sl::Source& s) { return s.id() == *it; });
      // Erased last, since the lines above still read the id through the iterator. Left in place,
      // the id would be merged back as added.
      it = sources.added.erase(it);
    } else {
      ++it;
    }
  }
  merge_update(into, std::move(created));
}

}  // namespace

std::string avatar_initials(std::string_view display_name) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // npos means that no word is open, so leading, trailing and repeated white space produces no
  // empty words.
  std::size_t start = std::string_view::npos;
  while (i < display_name.size()) {
    char32_t c = 0;
    const std::size_t len = next_char(display_name, i, c);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(display_name.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last word has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(display_name.substr(start));
  auto first_chars = [](std::string_view word, std::size_t count) {
    std::size_t end = 0;
    // Counts whole characters, not bytes, and stops at the end of the word, so a one-letter name
    // gives one initial.
    for (std::size_t n = 0; n < count && end < word.size(); ++n) {
      char32_t ignored = 0;
      end += next_char(word, end, ignored);
    }
    return std::string(word.substr(0, end));
  };
  // An empty or all-blank name gives no initials; the avatar is then drawn as a disc without text.
  if (words.empty()) return {};
  if (words.size() == 1) return first_chars(words.front(), 2);
  // Middle words are skipped and the case is kept: "ana maria lopez" gives "al".
  return first_chars(words.front(), 1) + first_chars(words.back(), 1);
}

// Works in three stages: copy what is needed from the document under a read hold, ask the
// compositor with no hold, then build the parts and insert them. The background hangs under the
// camera, the picture or disc and the voice shape under the background, and the initials under the
// disc.
boost::asio::awaitable<Result<sl::SourceGraph>> create_audio_avatar(const StudioCommandContext& context,
                                                                    std::string source_id) {
  logger().debug("Creating audio avatar for source {}", source_id);
  std::string display_name;
  std::optional<std::string> avatar_url;
  sl::Theme theme;
  sl::DevicesSource camera;
  {
    // The guard lives for this block alone, because the compositor awaited further down needs the
    // studio lock itself.
    auto lookup_guard = co_await context.studio->read();
    const sl::Source* found = lookup_guard->graph.get_source(source_id);
    if (found == nullptr) {
      lookup_guard.unlock();
      co_return ApplicationError(GraphError::make(ErrorCode::NotFound, "No source found", source_id));
    }
    const auto* devices = found->get_if<sl::DevicesSource>();
    if (devices == nullptr || !devices->video) {
      lookup_guard.unlock();
      co_return not_a_camera();
    }
    auto client = lookup_guard->clients.find(devices->client_id);
    if (client == lookup_guard->clients.end()) {
      lookup_guard.unlock();
      co_return ApplicationError(GraphError::make(ErrorCode::Error, "Client not found for source"));
    }
    // Copied, not referenced: once the guard is gone the client and the source may change or
    // disappear.
    display_name = client->second.display_name;
    avatar_url = client->second.avatar_url;
    theme = lookup_guard->settings.theme;
    camera = *devices;
  }

  std::optional<graphics_engine::assets::LoadedImage> picture;
  if (avatar_url) {
    auto loading = detail::ask_compositor<graphics_engine::assets::LoadedImage>(
        context, gm::CreateAudioAvatar{*avatar_url, {}});
    auto loaded = co_await std::move(loading);
    if (loaded) {
      picture = std::move(*loaded);
    } else {
      // A picture that cannot be loaded does not fail the avatar; the initials take its place. The
      // address is redacted before it is logged.
      shared_lib::errors::log_error(logger(), spdlog::level::err, "failed avatar image",
                                    "create_audio_avatar.load_image.error url=" +
                                        platform::log::peer_text(platform::log::redact_url(*avatar_url)),
                                    loaded.error());
    }
  }

  const std::string initials = avatar_initials(display_name);
  std::optional<graphics_engine::TextMeasurement> laid_out;
  if (!initials.empty()) {
    // No id: the compositor keeps no section for a measurement nobody draws under that id.
    auto measuring = detail::ask_compositor<graphics_engine::TextMeasurement>(
        context, gm::UpdateTextSource{std::nullopt, initials, sl::FontQuery::make_default(), {1, 1, 1, 1}, 100.0f, {}});
    auto measured = co_await std::move(measuring);
    // Unlike a failed picture, a failed measurement ends the creation. Nothing has been inserted
    // at this point.
    if (!measured) co_return std::move(measured).error();
    laid_out = std::move(*measured);
  }

  const auto size = camera.video_size();
  if (!size) co_return ApplicationError(std::move(size).error());
  const auto [width, height] = *size;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const std::uint32_t w45 = nearest_u32(kShare * w);
  const std::uint32_t h45 = nearest_u32(kShare * h);
  const std::uint32_t m45 = nearest_u32(kShare * std::min(w, h));

  // The update's destroy branch finds an existing avatar by this same id, so both must build it
  // alike.
  const std::string background_id = std::string(sl::graph::kAvatarBackgroundPrefix) + source_id;
  sl::Source background = shape(background_id, "Avatar background shape", {0.039f, 0.039f, 0.039f, 1.0f}, width, height);
  sl::Node background_node = sl::Node::for_source(background, source_id, 2).with_graphics(detail::new_node_graphics());
  sl::SourceGraph background_part = sl::SourceGraph::from_dynamic_parts(std::move(background), std::move(background_node));

  sl::SourceGraph content;
  const std::string label = "Image avatar for " + source_id;
  // An empty picture falls back to the initials, since its sides are divisors in the scales below.
  if (picture && picture->width > 0 && picture->height > 0) {
    sl::Source image{sl::ImageSource{.id = "avatar_" + source_id, .key = new_key(), .name = label, .url = *avatar_url,
                                     .width = picture->width, .height = picture->height}};
    const float iw = static_cast<float>(picture->width);
    const float ih = static_cast<float>(picture->height);
    // Each axis is scaled on its own. A 512x512 picture at 1920x1080 gets 864/512 = 1.6875 and
    // 486/512 = 0.949, and its node starts at (528, 297), which centres it.
    const float sx = static_cast<float>(w45) / iw;
    const float sy = static_cast<float>(h45) / ih;
    sl::Node node = sl::Node::for_source(image, background_id, 0)
                        .with_graphics(rounded_fit((w - iw * sx) * 0.5f, (h - ih * sy) * 0.5f, sx, sy));
    content = sl::SourceGraph::from_dynamic_parts(std::move(image), std::move(node));
  } else {
    const std::string disc_id = "ini_bg_avatar_" + source_id;
    const sl::Rgb& primary = theme.primary_color;
    sl::Source disc = shape(disc_id, "Avatar Initials background shape", {primary[0], primary[1], primary[2], 1.0f},
                            static_cast<std::uint32_t>(kInitialsDisc), static_cast<std::uint32_t>(kInitialsDisc));
    const float sx = static_cast<float>(w45) / kInitialsDisc;
    const float sy = static_cast<float>(h45) / kInitialsDisc;
    sl::Node disc_node = sl::Node::for_source(disc, background_id, 0)
                             .with_graphics(rounded_fit((w - kInitialsDisc * sx) * 0.5f, (h - kInitialsDisc * sy) * 0.5f, sx, sy));
    if (laid_out) {
      // White initials on a dark primary colour, black ones on a light one.
      const float shade = sl::is_dark_colour(primary) ? 1.0f : 0.0f;
      const float tw = static_cast<float>(laid_out->width);
      const float th = static_cast<float>(laid_out->height);
      sl::Source text{sl::TextSource{.id = "ini_avatar_" + source_id, .key = new_key(), .name = label, .text = initials,
                                     .font_query = sl::FontQuery::make_default(), .font_size = laid_out->font_size,
                                     .font_color = {shade, shade, shade, 1.0f}, .width = laid_out->width,
                                     .height = laid_out->height}};
      // Divides by the larger side. Text measured at 120x100 gets 65/120 = 0.542 and becomes 65 by
      // 54.2, placed at (32.5, 37.9) inside the disc.
      const float s = kInitialsBox / (tw / th > 1.0f ? tw : th);
      sl::GraphicsNodeData g = detail::new_node_graphics((kInitialsDisc - s * tw) * 0.5f, (kInitialsDisc - s * th) * 0.5f);
      g.scale_x = s;
      g.scale_y = s;
      g.crop = sl::crop::Fit{};
      sl::Node text_node = sl::Node::for_source(text, disc_id, 0).with_graphics(std::move(g));
      content = sl::SourceGraph::from_dynamic_parts({std::move(disc), std::move(text)},
                                                    {std::move(disc_node), std::move(text_node)});
    } else {
      content = sl::SourceGraph::from_dynamic_parts(std::move(disc), std::move(disc_node));
    }
  }

  // A square already built at its final size, hence the scale of 1 below. At 1920x1080 it is 486
  // wide and starts at (717, 297).
  sl::Source voice = shape("voice_avatar_" + source_id, "voice_avatar", {0.3882f, 0.498f, 0.945f, 1.0f}, m45, m45);
  sl::GraphicsNodeData voice_graphics =
      rounded_fit((w - static_cast<float>(m45)) * 0.5f, (h - static_cast<float>(m45)) * 0.5f, 1.0f, 1.0f);
  voice_graphics.alpha = 0.4f;
  sl::Node voice_node = sl::Node::for_source(voice, background_id, 1).with_graphics(std::move(voice_graphics));

  content.absorb(std::move(background_part));
  content.absorb(sl::SourceGraph::from_dynamic_parts(std::move(voice), std::move(voice_node)));

  // Not pushed here: the caller pushes the avatar with the change that asked for it.
  auto inserting = add_subgraph({}, context, content, false, false);
  auto inserted = co_await std::move(inserting);
  // A refused insertion ends here. The engine failure inside the result is not looked at, because
  // this call pushes nothing.
  if (!inserted) co_return std::move(inserted).error();
  // The insertion got a copy, so the subgraph is still whole here and the caller can read the
  // added ids from it.
  co_return content;
}

boost::asio::awaitable<Result<AvatarUpdate>> update_audio_avatar(const StudioCommandContext& context,
                                                                 std::string source_id, bool destroy) {
  AvatarUpdate update;
  // The camera itself counts as updated in both directions, even when there turns out to be no
  // avatar to remove.
  update.diff.sources = sl::ChangeSet::updated_many({source_id});
  if (destroy) {
    sl::SourceGraph removed;
    {
      // Lookup and removal share one write hold, so the avatar cannot change between them.
      auto destroy_guard = co_await context.studio->write();
      const sl::Source* found = destroy_guard->graph.get_source(source_id);
      // A camera that has gone meanwhile is no error when destroying, whereas creating answers
      // NotFound for it.
      if (found == nullptr) co_return update;
      const auto* devices = found->get_if<sl::DevicesSource>();
      if (devices == nullptr || !devices->video) {
        destroy_guard.unlock();
        co_return not_a_camera();
      }
      const std::string background_id = std::string(sl::graph::kAvatarBackgroundPrefix) + source_id;
      if (destroy_guard->graph.get_source(background_id) == nullptr) co_return update;
      platform::log::get("shared_lib::studio").debug("Destroying audio avatar for source {}", source_id);
      removed = std::move(destroy_guard->remove_source_nodes(background_id).removed);
    }
    // The ids are gathered while the removed part is whole, before its records are taken out.
    add_ids(update.diff.sources.removed, update.diff.nodes.removed, removed);
    update.removed_nodes = removed.into_nodes();
    update.removed_sources = removed.into_sources();
    co_return update;
  }
  // No hold is kept here: the creation takes the studio lock itself, first to read and then to
  // insert.
  auto creating = create_audio_avatar(context, source_id);
  auto created = co_await std::move(creating);
  if (!created) co_return std::move(created).error();
  add_ids(update.diff.sources.added, update.diff.nodes.added, *created);
  co_return update;
}

boost::asio::awaitable<Result<AvatarUpdate, AvatarFailure>> update_audio_avatars(const StudioCommandContext& context,
                                                                                 const sl::ChangeSet* filter) {
  std::vector<std::pair<std::string, bool>> picked;  // id, shows an avatar
  {
    // Ids are copied out and the hold dropped before any update runs, since each update locks the
    // studio itself and changes the maps walked here.
    auto pick_guard = co_await context.studio->read();
    const sl::SourceGraph& graph = pick_guard->graph;
    for (const auto* map : {&graph.sources, &graph.dynamic_sources}) {
      for (const auto& [id, source] : *map) {
        if (filter && !filter->updated.contains(id)) continue;
        // Only cameras have avatars; a filter may name anything the caller changed.
        const auto* devices = source.get_if<sl::DevicesSource>();
        if (devices == nullptr || !devices->video) continue;
        // A device error counts like a mute, so a camera that is not muted but whose device failed
        // also shows an avatar.
        picked.emplace_back(id, devices->video->mute || devices->error.has_value());
      }
    }
  }

  AvatarUpdate total;
  for (auto& [picked_id, shows] : picked) {
    // Removal comes first even for a camera that keeps its avatar, so the new one is built from
    // the current name, picture, theme and size.
    auto removing = update_audio_avatar(context, picked_id, true);
    auto removal = co_await std::move(removing);
    // What was done for the cameras before this one travels with the error, as the document
    // already holds it.
    if (!removal) co_return AvatarFailure{std::move(removal).error(), std::move(total)};
    merge_update(total, std::move(*removal));
    if (!shows) continue;
    auto creating = update_audio_avatar(context, picked_id, false);
    auto creation = co_await std::move(creating);
    // This camera's removal is already in the total, so the engines can still be told that its old
    // avatar is gone.
    if (!creation) co_return AvatarFailure{std::move(creation).error(), std::move(total)};
    merge_recreation(total, std::move(*creation));
  }
  co_return total;
}

}  // namespace Quorvinta::commands::studio::utils
