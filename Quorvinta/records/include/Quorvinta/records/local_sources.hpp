// The record the settings store keeps under "localSources": what this client's user set by
// local commands for its own sources. Peers' records are never trusted for these: a page
// reaches this machine's network only at the address kept here for its source, and a file
// source's path stays here (its shared record carries the file's name only), and a camera,
// microphone or screen is opened only for a source kept here, and only as the user picked it
// (a record may turn it off, never on: see as_captured).
// Plain values and pure functions.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "platform/json/describe.hpp"
#include "shared_lib/studio/source.hpp"

namespace shared_lib::studio {
class StudioState;
}

namespace Quorvinta::records {

// What a devices source captures: the names of its microphone and camera (none: not captured),
// and whether each is muted.
struct DevicesCapture {
  std::optional<std::string> audio_device;
  std::optional<std::string> video_device;
  bool audio_muted = false;
  bool video_muted = false;
  bool operator==(const DevicesCapture&) const = default;
};

// What a screen source captures: its target (a display's name, or a window's program) of its
// kind, the device of its sound (none: no sound), and whether its picture and its sound are
// muted.
struct ScreenCapture {
  std::string capture_id;
  shared_lib::studio::source::CaptureType capture_type = shared_lib::studio::source::capture_type::Display{};
  std::optional<std::string> audio_device;
  bool audio_muted = false;
  bool video_muted = false;
  bool operator==(const ScreenCapture&) const = default;
};

using Capture = std::variant<DevicesCapture, ScreenCapture>;

// What the source makes this machine capture, for a devices or screen source; none for every
// other kind. This is the whole description the decision below compares: a field added here is
// compared whole (any difference turns the capture off) unless the decision is taught that a
// record may turn it off.
std::optional<Capture> capture_of(const shared_lib::studio::source::Source& source);

// The one decision of what a document may hold of a devices or screen source of this client's:
// `picked` is what its user has here (the local record: the devices, target and sound picked,
// and the user's own mutes), `claimed` the source as a document or an edit would hold it. A
// record may turn a capture off or quieter, never on: a track the record drops, mutes or points
// at another device than the one picked is off (a track muted here stays muted whatever the
// record says), and a record that differs from the pick in anything else (another kind, target
// or a field the decision does not know) captures nothing. The answer is `claimed` as this
// machine may hold it (its tracks dropped or muted accordingly); none: nothing is captured.
// The live capture guard and every adoption of a whole document decide by it, and so does the
// media layer (`may_capture`).
std::optional<shared_lib::studio::source::Source> as_captured(const Capture& picked,
                                                              const shared_lib::studio::source::Source& claimed);

// Whether `claimed` turns on nothing that `reference` has off: `as_captured(reference, claimed)`
// leaves `claimed` as it is.
bool captures_no_more(const shared_lib::studio::source::Source& reference,
                      const shared_lib::studio::source::Source& claimed);

// The media layer's question: whether this machine captures `claimed` for the pick, its mutes as
// the document has them (the document this client holds is already held to the user's mutes):
// `as_captured` with the pick's mutes lifted leaves `claimed` as it is.
bool may_capture(const Capture& picked, const shared_lib::studio::source::Source& claimed);

// The user's pick takes the mutes `held` has when `held` captures the pick but for them; true when
// it changed. Only a document already held to the pick teaches it, so it learns the user's own
// switches and what peers were allowed to turn off.
bool follow_mutes(Capture& picked, const shared_lib::studio::source::Source& held);

struct LocalSourcesV1 {
  std::map<std::string, std::string> page_urls;   // source id -> the address the user set
  std::map<std::string, std::string> file_paths;  // stream id -> the file's local path
  std::map<std::string, Capture> captures;        // devices or screen source id -> what the user picked
  bool operator==(const LocalSourcesV1&) const = default;
};

// The entries of the record whose sources `document` holds: captures and pages by source id,
// files by stream id.
struct HeldEntries {
  std::set<std::string> source_ids;
  std::set<std::string> stream_ids;
  bool operator==(const HeldEntries&) const = default;
};
HeldEntries held_entries(const LocalSourcesV1& record, const shared_lib::studio::StudioState& document);
// Every entry a record could hold of `document`'s sources: the ids of its devices, screen and
// page sources, and its file sources' stream ids. What a later document is followed from when
// the record may have gained entries of this one since (`follow_document` forgets only entries
// the record has).
HeldEntries held_entries(const shared_lib::studio::StudioState& document);

// The record after this client's document went from one holding `before` of its entries to
// `after`, whatever changed it: an entry whose source (or, for a file, every source of its
// stream) left is forgotten, so that a source added again under its id is new and is not opened
// until its user picks it here; an entry whose source the document never held stays (another
// studio's). A capture still held takes its mutes (`follow_mutes`). True when the record changed.
bool follow_document(LocalSourcesV1& record, const HeldEntries& before, const shared_lib::studio::StudioState& after);

// {"version": "V1", "pageUrls": {...}, "filePaths": {...}, "captureSources": {id: capture}},
// a capture {"kind": "devices", "audioDevice"?, "videoDevice"?, "audioMuted"?, "videoMuted"?} or
// {"kind": "screen", "captureId", "captureType", "audioDevice"?, "audioMuted"?, "videoMuted"?};
// a record written before captures were kept reads with none, one written before mutes were
// kept reads unmuted (the user's add).
using VersionedLocalSources = std::variant<LocalSourcesV1>;

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<DevicesCapture>) {
  return record<DevicesCapture>("DevicesCapture", field("audioDevice", &DevicesCapture::audio_device),
                                field("videoDevice", &DevicesCapture::video_device),
                                field("audioMuted", &DevicesCapture::audio_muted).defaulted(),
                                field("videoMuted", &DevicesCapture::video_muted).defaulted());
}

constexpr auto json_description(platform::json::type_tag<ScreenCapture>) {
  return record<ScreenCapture>("ScreenCapture", field("captureId", &ScreenCapture::capture_id),
                               field("captureType", &ScreenCapture::capture_type),
                               field("audioDevice", &ScreenCapture::audio_device),
                               field("audioMuted", &ScreenCapture::audio_muted).defaulted(),
                               field("videoMuted", &ScreenCapture::video_muted).defaulted());
}

constexpr auto json_description(platform::json::type_tag<Capture>) {
  return internally_tagged<Capture>("Capture", "kind", newtype("devices"), newtype("screen"));
}

constexpr auto json_description(platform::json::type_tag<LocalSourcesV1>) {
  return record<LocalSourcesV1>("LocalSourcesV1", field("pageUrls", &LocalSourcesV1::page_urls).defaulted(),
                                field("filePaths", &LocalSourcesV1::file_paths).defaulted(),
                                field("captureSources", &LocalSourcesV1::captures).defaulted());
}

constexpr auto json_description(platform::json::type_tag<VersionedLocalSources>) {
  return internally_tagged<VersionedLocalSources>("VersionedLocalSources", "version", newtype("V1"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records
