#include "Quorvinta/records/local_sources.hpp"

#include <array>
#include <set>
#include <string_view>

#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::records {

namespace src = shared_lib::studio::source;

namespace {

// A track of a capture as the decision sees it: its device (none for a screen's picture, whose
// device is the capture's target) and its mute, the one switch a record may turn off.
struct Track {
  std::optional<std::string>* device;
  bool* muted;
};

std::array<Track, 2> tracks(DevicesCapture& c) { return {{{&c.audio_device, &c.audio_muted}, {&c.video_device, &c.video_muted}}}; }
std::array<Track, 2> tracks(ScreenCapture& c) { return {{{&c.audio_device, &c.audio_muted}, {nullptr, &c.video_muted}}}; }

// The capture `claimed` as far as `picked` allows it: per track, the claimed device where it is
// the picked one (else the track is off) and muted where either is; none when anything else
// differs. Everything but the tracks' devices and mutes is compared whole, so a field added to a
// capture turns it off when a record changes it.
template <class C>
std::optional<C> allowed(C picked, C claimed) {
  C out = claimed;
  auto p = tracks(picked), c = tracks(claimed), o = tracks(out);
  for (std::size_t i = 0; i < p.size(); ++i) {
    *o[i].muted = *p[i].muted || *c[i].muted;
    if (o[i].device != nullptr && *p[i].device != *c[i].device) *o[i].device = std::nullopt;
    *p[i].muted = *c[i].muted = false;
    if (p[i].device != nullptr) *p[i].device = *c[i].device = std::nullopt;
  }
  if (!(picked == claimed)) return std::nullopt;
  return out;
}

template <class Data>
void follow(std::optional<Data>& data, const std::optional<std::string>& device, bool muted) {
  if (!device) {
    data.reset();
  } else if (data) {
    data->mute = muted;
  }
}

// The capture with every mute lifted.
Capture unmuted(Capture capture) {
  std::visit(
      [](auto& c) {
        for (auto& track : tracks(c)) *track.muted = false;
      },
      capture);
  return capture;
}

// The ids of sources a document holds, and the stream ids of its file sources, that have an
// entry in `record` (none: that could have one).
void note_held(const src::Source& source, HeldEntries& out, const LocalSourcesV1* record) {
  const bool may_have_entry =
      source.is<src::DevicesSource>() || source.is<src::ScreenSource>() || source.is<src::BrowserSource>();
  if (record ? record->captures.contains(source.id()) || record->page_urls.contains(source.id()) : may_have_entry) {
    out.source_ids.insert(source.id());
  }
  if (const auto* file = source.get_if<src::FileSource>();
      file && (!record || record->file_paths.contains(file->stream_id))) {
    out.stream_ids.insert(file->stream_id);
  }
}

HeldEntries held_in(const shared_lib::studio::StudioState& document, const LocalSourcesV1* record) {
  HeldEntries out;
  for (const auto* map : {&document.graph.sources, &document.graph.dynamic_sources}) {
    for (const auto& [id, source] : *map) note_held(source, out, record);
  }
  return out;
}

}  // namespace

std::optional<Capture> capture_of(const src::Source& source) {
  auto device = [](const auto& data) { return data ? std::optional<std::string>(data->device_name) : std::nullopt; };
  auto muted = [](const auto& data) { return data && data->mute; };
  if (const auto* devices = source.get_if<src::DevicesSource>()) {
    return Capture{DevicesCapture{device(devices->audio), device(devices->video), muted(devices->audio),
                                  muted(devices->video)}};
  }
  if (const auto* screen = source.get_if<src::ScreenSource>()) {
    return Capture{ScreenCapture{screen->capture_id, screen->capture_type, device(screen->audio), muted(screen->audio),
                                 screen->video.mute}};
  }
  return std::nullopt;
}

std::optional<src::Source> as_captured(const Capture& picked, const src::Source& claimed) {
  const std::optional<Capture> described = capture_of(claimed);
  if (!described || described->index() != picked.index()) return std::nullopt;
  src::Source out = claimed;
  if (const auto* pick = std::get_if<DevicesCapture>(&picked)) {
    auto capture = allowed(*pick, std::get<DevicesCapture>(*described));
    if (!capture || (!capture->audio_device && !capture->video_device)) return std::nullopt;
    auto& devices = *out.get_if<src::DevicesSource>();
    follow(devices.audio, capture->audio_device, capture->audio_muted);
    follow(devices.video, capture->video_device, capture->video_muted);
    return out;
  }
  auto capture = allowed(std::get<ScreenCapture>(picked), std::get<ScreenCapture>(*described));
  if (!capture) return std::nullopt;
  auto& screen = *out.get_if<src::ScreenSource>();
  follow(screen.audio, capture->audio_device, capture->audio_muted);
  screen.video.mute = capture->video_muted;
  return out;
}

bool captures_no_more(const src::Source& reference, const src::Source& claimed) {
  const std::optional<Capture> before = capture_of(reference);
  if (!before) return false;
  const std::optional<src::Source> allowed_source = as_captured(*before, claimed);
  return allowed_source && *allowed_source == claimed;
}

}  // namespace Quorvinta::records

namespace Quorvinta::records {

bool may_capture(const Capture& picked, const src::Source& claimed) {
  const std::optional<src::Source> allowed_source = as_captured(unmuted(picked), claimed);
  return allowed_source && *allowed_source == claimed;
}

bool follow_mutes(Capture& picked, const src::Source& held) {
  const std::optional<Capture> described = capture_of(held);
  if (!described || *described == picked || unmuted(*described) != unmuted(picked)) return false;
  picked = *described;
  return true;
}

HeldEntries held_entries(const LocalSourcesV1& record, const shared_lib::studio::StudioState& document) {
  return held_in(document, &record);
}

HeldEntries held_entries(const shared_lib::studio::StudioState& document) { return held_in(document, nullptr); }

bool follow_document(LocalSourcesV1& record, const HeldEntries& before, const shared_lib::studio::StudioState& after) {
  // An entry of `before` stays while `after` still has its source (or a file source playing its
  // stream); an entry the record does not have is not erased either way. Only those entries are
  // looked up: the document is walked for the streams alone, and only when `before` had one.
  bool changed = false;
  for (const auto& id : before.source_ids) {
    if (after.graph.get_source(id) != nullptr) continue;
    changed |= record.captures.erase(id) > 0;
    changed |= record.page_urls.erase(id) > 0;
  }
  if (!before.stream_ids.empty()) {
    std::set<std::string_view> playing;
    for (const auto* map : {&after.graph.sources, &after.graph.dynamic_sources}) {
      for (const auto& [id, source] : *map) {
        if (const auto* file = source.get_if<src::FileSource>()) playing.insert(file->stream_id);
      }
    }
    for (const auto& stream : before.stream_ids) {
      if (!playing.contains(stream)) changed |= record.file_paths.erase(stream) > 0;
    }
  }
  for (auto& [id, picked] : record.captures) {
    if (const auto* held = after.graph.get_source(id)) changed |= follow_mutes(picked, *held);
  }
  return changed;
}

}  // namespace Quorvinta::records
