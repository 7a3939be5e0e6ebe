// Small builders of sources and nodes for the studio model tests.
#pragma once

#include "platform/log/capture.hpp"
#include "shared_lib/studio/studio.hpp"
#include "shared_lib/utils/random.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace studio_test {

using namespace shared_lib::studio;

// Ids are random so that the per-id rate limit of walk errors never joins two tests.
inline std::string uid(std::string_view prefix) {
  return std::string(prefix) + shared_lib::utils::random_string(12);
}

// Sets video and stream_id but no audio. At the default size the picture has the same 16:9 shape
// as the default scene and layout, so it fills them at scale 1.5 without cropping.
inline Source camera(std::string id, std::uint32_t w = 1280, std::uint32_t h = 720,
                     std::string client = "client") {
  DevicesSource s;
  s.id = std::move(id);
  s.key = "k";
  s.name = "Camera";
  s.client_id = std::move(client);
  s.stream_id = "stream";
  s.video = VideoSourceData{"cam0", w, h, 30.0, false, std::nullopt};
  return Source{s};
}

// The same source type as camera(), told apart by having audio and no video or stream_id.
inline Source microphone(std::string id, std::string client = "client") {
  DevicesSource s;
  s.id = std::move(id);
  s.key = "k";
  s.name = "Mic";
  s.client_id = std::move(client);
  s.audio = AudioSourceData::make("mic0");
  return Source{s};
}

// The client is fixed to "client". A test that needs another one changes client_id on the returned
// source.
inline Source screen(std::string id, std::uint32_t w = 1920, std::uint32_t h = 1080) {
  ScreenSource s;
  s.id = std::move(id);
  s.key = "k";
  s.name = "Screen";
  s.client_id = "client";
  s.video = VideoSourceData{"display", w, h, 30.0, false, std::nullopt};
  return Source{s};
}

// With with_video false the clip has neither video nor audio set here.
inline Source file(std::string id, bool with_video = true) {
  FileSource s;
  s.id = std::move(id);
  s.key = "k";
  s.name = "Clip";
  s.client_id = "client";
  if (with_video) s.video = VideoSourceData{"file", 1920, 1080, 25.0, false, std::nullopt};
  return Source{s};
}

inline Source group(std::string id, std::uint32_t w, std::uint32_t h) {
  return Source{GroupSource{std::move(id), "k", "Group", w, h}};
}

// A scene counts as arranged by the user unless dynamic is passed as true. The trailing 2 is its
// sort order.
inline Source scene(std::string id, std::uint32_t w = 1920, std::uint32_t h = 1080,
                    bool dynamic = false) {
  return Source{SceneSource{std::move(id), "k", "Scene", dynamic, w, h, 2}};
}

inline Source layout(std::string id, LayoutName name, std::uint32_t w = 1920,
                     std::uint32_t h = 1080) {
  return Source{LayoutSource{std::move(id), "k", name, w, h}};
}

// Fills in id and key alone. The other fields keep their defaults.
inline Source comment(std::string id) {
  CommentSource s;
  s.id = std::move(id);
  s.key = "k";
  return Source{s};
}

inline Client client(std::string id, std::string name, ClientRole role = ClientRole::Guest) {
  Client c;
  c.id = std::move(id);
  c.display_name = std::move(name);
  c.role = role;
  return c;
}

// Always 800 x 100 with sort order 0. The type decides between a banner and a ticker.
inline Source banner(std::string id, BannerType type) {
  return Source{BannerSource{std::move(id), "k", "Breaking", 800, 100, 0, type}};
}

inline Source image(std::string id, std::uint32_t w, std::uint32_t h) {
  return Source{ImageSource{std::move(id), "k", "Image", "https://example.org/a.png", w, h}};
}

// Without arguments this is the identity placement. Rotation stands before the scales, so
// placement(5, 5, 2) turns the node and does not enlarge it.
inline GraphicsNodeData placement(float x = 0, float y = 0, float rotation = 0, float sx = 1,
                                  float sy = 1) {
  GraphicsNodeData g;
  g.x = x;
  g.y = y;
  g.rotation = rotation;
  g.scale_x = sx;
  g.scale_y = sy;
  return g;
}

// A node `id` showing `source_id` under `parent_id`.
inline Node node(std::string id, std::string source_id, std::string parent_id,
                 std::uint32_t sort_order, std::optional<GraphicsNodeData> graphics = placement(),
                 bool active = true) {
  return Node{std::move(id),        "k",    "node", active, sort_order, std::move(source_id),
              std::move(parent_id), std::move(graphics)};
}

// A source with an id already in the graph replaces the old one. The id is copied out first,
// because s is moved from in the same call that needs the key.
inline void add(SourceGraph& g, Source s) {
  std::string id = s.id();
  g.sources.insert_or_assign(std::move(id), std::move(s));
}

inline void add(SourceGraph& g, Node n) { g.insert_node(std::move(n)); }

// The messages of the captured records at `target`.
inline std::vector<std::string> messages(platform::log::ScopedCapture& capture,
                                         std::string_view target) {
  std::vector<std::string> out;
  // Only records whose target matches exactly are kept, in the order they were captured.
  for (auto& r : capture.records()) {
    if (r.target == target) out.push_back(r.message);
  }
  return out;
}

// Counts lines, not occurrences: a line holding the needle twice adds 1. An empty needle matches
// every line.
inline std::size_t count_containing(const std::vector<std::string>& lines,
                                    std::string_view needle) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(needle) != std::string::npos;
  }));
}

}  // namespace studio_test
