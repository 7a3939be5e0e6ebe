// Property edits of nodes and sources: each finds its target, sets the fields and stores the
// key in the node or source it changed.
#include "internal.hpp"

namespace shared_lib::studio::graph {
namespace {

using edits::detail::keep_displayed_size;
using edits::detail::no_source;
using errors::ErrorCode;

// Finds the node's graphics, applies `set` and stores the key in the node.
template <class Set>
Result<void, GraphError> edit_graphics(SourceGraph& graph, std::string_view id, std::string key,
                                       Set&& set) {
  auto graphics = graph.graphics_mut(id);
  // On a failed lookup `set` never runs and the key stays as it was, so a rejected edit leaves no
  // trace in the node.
  if (!graphics) return std::move(graphics).error();
  set(**graphics);
  // The key lives in the node, not in its graphics, hence the second lookup. The pointer is used
  // unchecked: this relies on graphics_mut succeeding only for an id that get_node finds too.
  graph.get_node(id)->key = std::move(key);
  return {};
}

// Finds the source's audio (video) settings, applies `set` and stores the key in the source.
template <class Set>
Result<void, GraphError> edit_audio(SourceGraph& graph, std::string_view id, std::string key,
                                    Set&& set) {
  auto audio = graph.audio_data_mut(id);
  if (!audio) return std::move(audio).error();
  set(**audio);
  // The audio settings carry no key of their own here; the source around them takes it. As in
  // edit_graphics, the earlier success for the same id is what allows the unchecked pointer.
  graph.get_source(id)->set_key(std::move(key));
  return {};
}

template <class Set>
Result<void, GraphError> edit_video(SourceGraph& graph, std::string_view id, std::string key,
                                    Set&& set) {
  auto video = graph.video_data_mut(id);
  if (!video) return std::move(video).error();
  set(**video);
  // Same dependence on the lookup above: video_data_mut must have found the source that get_source
  // returns.
  graph.get_source(id)->set_key(std::move(key));
  return {};
}

// Unlike the audio and video helpers, this one reaches the concrete file source, which holds its
// key itself, so no second lookup is needed. An id that file_source_mut rejects gives its error
// and changes nothing.
template <class Set>
Result<FileSource, GraphError> edit_file(SourceGraph& graph, std::string_view id, std::string key,
                                         Set&& set) {
  auto file = graph.file_source_mut(id);
  if (!file) return std::move(file).error();
  set(**file);
  (*file)->key = std::move(key);
  // A copy taken after both the fields and the key are set, so the caller gets the finished state;
  // changing the copy does not change the graph.
  return **file;
}

// Works as edit_file does but returns no copy, so a caller that needs the new text source has to
// read it from the graph.
template <class Set>
Result<void, GraphError> edit_text(SourceGraph& graph, std::string_view id, std::string key,
                                   Set&& set) {
  auto text = graph.text_source_mut(id);
  if (!text) return std::move(text).error();
  set(**text);
  (*text)->key = std::move(key);
  return {};
}

}  // namespace

// ---- Nodes ---------------------------------------------------------------------------------

Result<void, GraphError> SourceGraph::set_node_alpha(std::string_view id, std::string key,
                                                     float alpha) {
  // The lambdas in these setters capture the parameters by reference. That holds because the edit
  // helpers call `set` at most once and before they return; a helper that stored it for later
  // would leave dangling references.
  return edit_graphics(*this, id, std::move(key), [&](GraphicsNodeData& g) { g.alpha = alpha; });
}

Result<void, GraphError> SourceGraph::set_node_lock_aspect_ratio(std::string_view id,
                                                                 std::string key,
                                                                 bool lock_aspect_ratio) {
  return edit_graphics(*this, id, std::move(key),
                       [&](GraphicsNodeData& g) { g.lock_aspect_ratio = lock_aspect_ratio; });
}

// Passing none clears the radius. set_shape_type also writes this field, so a radius set here
// lasts only until the shape's type is next set.
Result<void, GraphError> SourceGraph::set_node_corner_radius(
    std::string_view id, std::string key, std::optional<CornerRadius> corner_radius) {
  return edit_graphics(*this, id, std::move(key),
                       [&](GraphicsNodeData& g) { g.corner_radius = corner_radius; });
}

Result<void, GraphError> SourceGraph::set_node_border(std::string_view id, std::string key,
                                                      std::optional<GraphicsNodeBorder> border) {
  // Moving out of the captured parameter is fine since the lambda runs at most once. None removes
  // the border.
  return edit_graphics(*this, id, std::move(key),
                       [&](GraphicsNodeData& g) { g.border = std::move(border); });
}

Result<void, GraphError> SourceGraph::set_node_crop(std::string_view id, std::string key,
                                                    Crop crop) {
  return edit_graphics(*this, id, std::move(key), [&](GraphicsNodeData& g) { g.crop = crop; });
}

// Replaces the whole list, not single effects, and hands back the list that was there before, so
// the caller can tell what was dropped or put it back.
Result<std::vector<GraphicsEffect>, GraphError> SourceGraph::set_node_effects(
    std::string_view id, std::string key, std::vector<GraphicsEffect> effects) {
  std::vector<GraphicsEffect> previous;
  auto done = edit_graphics(*this, id, std::move(key), [&](GraphicsNodeData& g) {
    // The old list leaves through the captured `previous`, because edit_graphics itself returns no
    // value. If the node isn't found the exchange never happens and the error is returned instead.
    previous = std::exchange(g.effects, std::move(effects));
  });
  if (!done) return std::move(done).error();
  return previous;
}

// The five values are absolute and replace the stored ones; nothing is added to the current
// position or scale. A caller that changes one of them must pass the current values of the other
// four.
Result<void, GraphError> SourceGraph::set_node_transform(std::string_view id, std::string key,
                                                         float x, float y, float scale_x,
                                                         float scale_y, float rotation) {
  return edit_graphics(*this, id, std::move(key), [&](GraphicsNodeData& g) {
    g.x = x;
    g.y = y;
    g.scale_x = scale_x;
    g.scale_y = scale_y;
    g.rotation = rotation;
  });
}

Result<void, GraphError> SourceGraph::set_node_name(std::string_view id, std::string key,
                                                    std::string name) {
  // Goes through the node itself instead of edit_graphics, since the name is not part of the
  // graphics; a node without graphics can therefore be renamed too.
  auto node = node_or_err(id);
  if (!node) return std::move(node).error();
  (*node)->name = std::move(name);
  (*node)->key = std::move(key);
  return {};
}

// Sets the flag and returns the transition to play for it. The old flag is not compared, so
// setting a node active twice returns its show transition both times.
Result<std::optional<NodeTransition>, GraphError> SourceGraph::set_node_active(
    std::string_view id, std::string key, bool active) {
  auto found = node_or_err(id);
  if (!found) return std::move(found).error();
  Node& node = **found;
  node.key = std::move(key);
  node.active = active;
  // A node without graphics has nothing to animate. The edit still succeeded, with key and flag
  // already stored, so this is an empty value and not an error.
  if (!node.graphics) return std::optional<NodeTransition>{};
  // Must be a reference: the progress reset below has to reach the transition stored in the node,
  // not just the copy that is returned.
  Transition& transition =
      active ? node.graphics->show_transition : node.graphics->hide_transition;
  // Starts the transition from the beginning, whatever progress an earlier run left. The reset
  // comes before the copy is made, so the stored and the returned transition agree.
  transition.last_progress = 0;
  return std::optional<NodeTransition>{NodeTransition{node.id, transition}};
}

// Changes the position alone and keeps scale and rotation, where set_node_transform overwrites
// them. The node's source is not checked for being text.
Result<void, GraphError> SourceGraph::set_text_node_position(std::string_view node_id,
                                                             std::string key, float x, float y) {
  return edit_graphics(*this, node_id, std::move(key), [&](GraphicsNodeData& g) {
    g.x = x;
    g.y = y;
  });
}

// ---- Browser, file, text, shape and screen sources -----------------------------------------

Result<BrowserSource, GraphError> SourceGraph::set_browser_url(std::string_view id,
                                                               std::string key, std::string url) {
  Source* source = get_source(id);
  if (source == nullptr) return no_source(id);
  auto* browser = source->get_if<BrowserSource>();
  // A separate error code lets the caller tell an id that exists but belongs to another kind of
  // source from an id that is missing altogether, which gives NotFound above.
  if (browser == nullptr) {
    return GraphError::make(ErrorCode::InvalidType, "Source is not a browser", std::string(id));
  }
  browser->url = std::move(url);
  browser->key = std::move(key);
  return *browser;
}

Result<FileSource, GraphError> SourceGraph::set_file_looping(std::string_view id, std::string key,
                                                             bool looping) {
  return edit_file(*this, id, std::move(key), [&](FileSource& f) { f.looping = looping; });
}

Result<FileSource, GraphError> SourceGraph::set_file_playback_state(std::string_view id,
                                                                    std::string key,
                                                                    PlaybackState playback_state) {
  return edit_file(*this, id, std::move(key),
                   [&](FileSource& f) { f.playback_state = playback_state; });
}

Result<FileSource, GraphError> SourceGraph::set_file_restart_when_shown(std::string_view id,
                                                                        std::string key,
                                                                        bool restart_when_shown) {
  return edit_file(*this, id, std::move(key),
                   [&](FileSource& f) { f.restart_when_shown = restart_when_shown; });
}

Result<FileSource, GraphError> SourceGraph::set_file_hide_when_done(std::string_view id,
                                                                    std::string key,
                                                                    bool hide_when_done) {
  return edit_file(*this, id, std::move(key),
                   [&](FileSource& f) { f.hide_when_done = hide_when_done; });
}

Result<void, GraphError> SourceGraph::set_text_font_color(std::string_view id, std::string key,
                                                          Rgba font_color) {
  return edit_text(*this, id, std::move(key),
                   [&](TextSource& t) { t.font_color = font_color; });
}

// The size comes from the caller together with the font size, because nothing here measures text.
// All three are set in one edit under one key, so the source never holds a new font size with the
// old dimensions. The same holds for the text and font query setters below.
Result<void, GraphError> SourceGraph::set_text_font_size(std::string_view id, std::string key,
                                                         float font_size, std::uint32_t width,
                                                         std::uint32_t height) {
  return edit_text(*this, id, std::move(key), [&](TextSource& t) {
    t.font_size = font_size;
    t.width = width;
    t.height = height;
  });
}

Result<void, GraphError> SourceGraph::set_text_text(std::string_view id, std::string key,
                                                    std::string text, std::uint32_t width,
                                                    std::uint32_t height) {
  return edit_text(*this, id, std::move(key), [&](TextSource& t) {
    t.text = std::move(text);
    t.width = width;
    t.height = height;
  });
}

Result<void, GraphError> SourceGraph::set_text_font_query(std::string_view id, std::string key,
                                                          FontQuery font_query,
                                                          std::uint32_t width,
                                                          std::uint32_t height) {
  return edit_text(*this, id, std::move(key), [&](TextSource& t) {
    t.font_query = std::move(font_query);
    t.width = width;
    t.height = height;
  });
}

Result<void, GraphError> SourceGraph::set_shape_color(std::string_view id, std::string key,
                                                      Rgba color) {
  auto shape = shape_source_mut(id);
  if (!shape) return std::move(shape).error();
  (*shape)->color = color;
  (*shape)->key = std::move(key);
  return {};
}

// Changes the shape and then the corner radius of every node showing it that has graphics, since
// the radius belongs to the node and not to the shape. The nodes' own keys stay unchanged; only
// the shape takes the new key.
Result<void, GraphError> SourceGraph::set_shape_type(std::string_view id, std::string key,
                                                     ShapeType shape_type) {
  auto shape = shape_source_mut(id);
  if (!shape) return std::move(shape).error();
  (*shape)->key = std::move(key);
  (*shape)->shape_type = shape_type;
  const std::string shape_id = (*shape)->id;

  // Every node whose source is this shape; dangling nodes are passed over.
  std::vector<std::string> showing;
  // Both maps have to be searched, or dynamic nodes would keep the radius of the old type. Only
  // ids are collected here; the nodes are changed in the next loop.
  for (const auto* map : {&nodes, &dynamic_nodes}) {
    for (const auto& [node_id, node] : *map) {
      const Source* source = get_source(node.source_id);
      if (source == nullptr) {
        (void)no_source(node.source_id);
        continue;
      }
      if (source->id() == shape_id) showing.push_back(node_id);
    }
  }
  for (const auto& node_id : showing) {
    Node* node = get_node(node_id);
    if (node == nullptr || !node->graphics) continue;
    // Overwrites whatever radius the node had. Going from a circle to another type and back gives
    // 540 on each corner again, but a custom radius set in between is lost.
    if (shape_type == ShapeType::Circle) {
      node->graphics->corner_radius = CornerRadius{540.0f, 540.0f, 540.0f, 540.0f};
    } else {
      node->graphics->corner_radius.reset();
    }
  }
  return {};
}

Result<void, GraphError> SourceGraph::set_screen_show_cursor(std::string_view id, std::string key,
                                                             bool show_cursor) {
  auto screen = screen_source_mut(id);
  if (!screen) return std::move(screen).error();
  (*screen)->show_cursor = show_cursor;
  (*screen)->key = std::move(key);
  return {};
}

Result<void, GraphError> SourceGraph::set_screen_enable_audio(std::string_view id, std::string key,
                                                              bool enable_audio) {
  auto screen = screen_source_mut(id);
  if (!screen) return std::move(screen).error();
  (*screen)->key = std::move(key);
  // Enabling builds new audio settings from the screen's name, even when audio was already on, so
  // earlier volume, mute or mixer settings are not carried over. Disabling drops the settings
  // entirely.
  if (enable_audio) {
    (*screen)->audio = AudioSourceData::make((*screen)->name);
  } else {
    (*screen)->audio.reset();
  }
  return {};
}

// ---- Audio and video settings ----------------------------------------------------------------

Result<void, GraphError> SourceGraph::set_audio_mute(std::string_view id, std::string key,
                                                     bool mute,
                                                     std::optional<std::string> muted_by_client_id) {
  // Flag and client id are written together on each call. Passing none when unmuting clears the id
  // of the client that muted earlier; nothing clears it by itself.
  return edit_audio(*this, id, std::move(key), [&](AudioSourceData& a) {
    a.mute = mute;
    a.muted_by_client_id = std::move(muted_by_client_id);
  });
}

Result<void, GraphError> SourceGraph::set_video_mute(std::string_view id, std::string key,
                                                     bool mute,
                                                     std::optional<std::string> muted_by_client_id) {
  return edit_video(*this, id, std::move(key), [&](VideoSourceData& v) {
    v.mute = mute;
    v.muted_by_client_id = std::move(muted_by_client_id);
  });
}

Result<void, GraphError> SourceGraph::set_audio_volume(std::string_view id, std::string key,
                                                       double volume) {
  return edit_audio(*this, id, std::move(key), [&](AudioSourceData& a) { a.volume = volume; });
}

Result<void, GraphError> SourceGraph::set_audio_echo_cancellation(std::string_view id,
                                                                  std::string key,
                                                                  bool echo_cancellation) {
  return edit_audio(*this, id, std::move(key),
                    [&](AudioSourceData& a) { a.echo_cancellation = echo_cancellation; });
}

Result<void, GraphError> SourceGraph::set_audio_noise_suppression(std::string_view id,
                                                                  std::string key,
                                                                  bool noise_suppression) {
  return edit_audio(*this, id, std::move(key),
                    [&](AudioSourceData& a) { a.noise_suppression = noise_suppression; });
}

Result<void, GraphError> SourceGraph::set_audio_auto_gain_control(std::string_view id,
                                                                  std::string key,
                                                                  bool auto_gain_control) {
  return edit_audio(*this, id, std::move(key),
                    [&](AudioSourceData& a) { a.auto_gain_control = auto_gain_control; });
}

Result<void, GraphError> SourceGraph::set_audio_source_mixers(std::string_view id, std::string key,
                                                              AudioMixers mixers) {
  return edit_audio(*this, id, std::move(key),
                    [&](AudioSourceData& a) { a.mixers = std::move(mixers); });
}

// Changes the resolution, then adjusts what depends on it: the avatar background is rescaled to
// the new size, and the nodes showing the camera get new scales so that they don't jump on screen.
Result<void, GraphError> SourceGraph::set_camera_resolution(std::string_view id, std::string key,
                                                            std::uint32_t width,
                                                            std::uint32_t height) {
  auto video = video_data_mut(id);
  if (!video) return std::move(video).error();
  // Read before the fields are overwritten, because the rescaling below needs both the old and the
  // new size.
  const std::uint32_t old_width = (*video)->width;
  const std::uint32_t old_height = (*video)->height;
  (*video)->width = width;
  (*video)->height = height;
  get_source(id)->set_key(std::move(key));

  if (auto resized = avatar_background_node(*this, id, width, height); !resized) {
    return std::move(resized).error();
  }
  const edits::detail::SizeF old_size{static_cast<float>(old_width),
                                      static_cast<float>(old_height)};
  const edits::detail::SizeF new_size{static_cast<float>(width), static_cast<float>(height)};
  // For example, from 1280x720 to 640x360 a node with scale_y 0.5 was 360 high, so, leaving crop
  // aside, it needs scale_y 1.0 to stay that high. Nodes without graphics have no scale to adjust.
  for (const auto& node_id : node_ids_of_source(id)) {
    auto found = node_or_err(node_id);
    if (!found) return std::move(found).error();
    if ((*found)->graphics) keep_displayed_size(*(*found)->graphics, old_size, new_size);
  }
  return {};
}

// Sets the same two fields as set_camera_resolution but leaves node scales and the avatar
// background alone, so a node's displayed size follows the new dimensions. Returns a copy of the
// whole source with the new key.
Result<Source, GraphError> SourceGraph::set_video_dimensions(std::string_view id, std::string key,
                                                             std::uint32_t width,
                                                             std::uint32_t height) {
  auto video = video_data_mut(id);
  if (!video) return std::move(video).error();
  (*video)->width = width;
  (*video)->height = height;
  Source* source = get_source(id);
  source->set_key(std::move(key));
  return *source;
}

// Replaces the three values that describe the device and leaves volume, mute and mixers as they
// are. The returned diff names the source as updated, so the caller need not compare graphs.
Result<StudioDiff, GraphError> SourceGraph::set_audio_device(std::string_view id, std::string key,
                                                             std::string device_name,
                                                             std::uint32_t sample_rate,
                                                             std::uint32_t channels) {
  auto source = source_or_err(id);
  if (!source) return std::move(source).error();
  (*source)->set_key(std::move(key));
  auto audio = audio_data_mut(id);
  if (!audio) return std::move(audio).error();
  (*audio)->device_name = std::move(device_name);
  (*audio)->sample_rate = sample_rate;
  (*audio)->channels = channels;
  return StudioDiff::source_updated(std::string(id));
}

Result<void, GraphError> SourceGraph::set_source_name(std::string_view id, std::string key,
                                                      std::string name) {
  auto source = source_or_err(id);
  if (!source) return std::move(source).error();
  (*source)->set_name(std::move(name));
  (*source)->set_key(std::move(key));
  return {};
}

Result<void, GraphError> SourceGraph::set_virtual_background(
    std::string_view id, std::string key,
    std::optional<VirtualBackgroundData> virtual_background) {
  auto source = source_or_err(id);
  if (!source) return std::move(source).error();
  // Only a devices source can hold a background, and none removes it. For another kind of source
  // the background is ignored, yet the call succeeds and the key is still stored.
  if (auto* devices = (*source)->get_if<DevicesSource>()) {
    devices->virtual_background = std::move(virtual_background);
  }
  (*source)->set_key(std::move(key));
  return {};
}

// Swaps in a whole source under the id it carries and returns the previous one. An unknown id
// gives none and inserts nothing. No key is passed, as the new source brings its own.
std::optional<Source> SourceGraph::replace_source(Source source) {
  Source* existing = get_source(source.id());
  if (existing == nullptr) return std::nullopt;
  // Assigns into the existing entry, so the source stays in the map it was in, static or dynamic,
  // and nodes that refer to its id still find it.
  return std::exchange(*existing, std::move(source));
}

}  // namespace shared_lib::studio::graph
