// Which tracks a studio source's media stream has and what they are called: the one key
// derivation that the builders and every lookup share, the remote test, and the built-in
// lower-third page source that is always rendered here.
// Thread-safety: pure functions (the lower-third source reads the executable's path).
#pragma once

#include <optional>
#include <string>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_stream/track_key.hpp"
#include "shared_lib/studio/source.hpp"

namespace shared_lib::media_stream {

// "app", "display", "window", or the unknown type's own text.
std::string capture_type_str(const studio::source::CaptureType& type);

namespace state {

// The lower-thirds page as a browser source: id, key and name "lower-third", empty client and
// stream ids, a 1920x1080 60 fps video named "lower-third", no audio. Its page sits in
// "browsersource-assets" beside the executable (or in "Resources" beside "Contents/MacOS").
studio::source::Source lower_third_source();
// The page's path for an executable at `executable`.
std::string lower_third_page_path(const std::string& executable);

// Browser, devices, file and screen sources of another client; the built-in lower-third
// source never is. This picks the kind of stream (and its keys) by the client id the record
// carries; it decides no trust: a record claiming this client's id is not thereby this client's.
bool is_remote_source(const studio::source::Source& source, const std::string& local_client_id);

// Whether a page may reach this machine's network: the built-in lower-third page, and a page
// whose current address is exactly the one this client's user set for its source by a local
// command (`set_here`, none when the user set none). Any other page, whatever client id its
// record claims, may reach public addresses only.
bool page_reaches_this_machine(const studio::source::Source& source,
                               const std::optional<std::string>& set_here);

// The keys of a source's media stream. Remote devices, file and screen sources get
// InboundWebrtc keys named by the stream id; every other source the keys of its own type, with
// the stream id when remote. Windows get Screen keys named by their video and audio device
// names like displays. Sources without media streams: InvalidType "Source <..> does not have a
// client ID"; a local screen source of the unknown capture type: "Unsupported screen capture
// type for MediaStreamSourceType: <text>".
Result<MediaStreamKey> media_stream_key(const studio::source::Source& source, bool remote);

// Whether the source kind has media streams at all.
bool has_media_stream(const studio::source::Source& source);

}  // namespace state
}  // namespace shared_lib::media_stream
