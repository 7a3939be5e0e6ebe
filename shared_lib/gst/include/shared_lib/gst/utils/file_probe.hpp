// What a media file contains (audio and video streams, duration), read with GStreamer's
// discoverer without playing the file.
// Thread-safety: a FileProbe serves one discovery at a time and blocks its caller for up to
// 2 s; share it between holders, not between concurrent callers. `get_media_details` runs its
// own main loop on the calling thread.
#pragma once

#include <gst/pbutils/pbutils.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/media_types.hpp"
#include "shared_lib/utils/debug.hpp"

namespace shared_lib::gst::utils {

struct MediaProbeData {
  std::unordered_map<std::string, media_types::AudioSettings> audio_streams;
  std::unordered_map<std::string, media_types::VideoSettings> video_streams;
  std::uint64_t duration = 0;  // milliseconds; 0 when unknown
};

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const MediaProbeData& v);

// A reusable synchronous probe (2 s time-out per file).
class FileProbe {
 public:
  explicit FileProbe(GstDiscoverer* discoverer) : discoverer_(discoverer) {}
  ~FileProbe();
  FileProbe(const FileProbe&) = delete;
  FileProbe& operator=(const FileProbe&) = delete;

  Result<MediaProbeData> probe(const std::string& uri);

 private:
  GstDiscoverer* discoverer_;
};

namespace file_probe {

Result<std::shared_ptr<FileProbe>> create();
// Consumes `info`.
MediaProbeData parse_info(GstDiscovererInfo* info);

}  // namespace file_probe

// The file URI of a local path (percent-encoded: spaces, '#', '%' and '?' survive).
Result<std::string> file_uri(const std::string& path);

// A one-time asynchronous-mode probe with its own main loop; 5000 ms when no time-out is given.
Result<MediaProbeData> get_media_details(const std::string& uri,
                                         std::optional<std::uint64_t> timeout_ms = std::nullopt);

}  // namespace shared_lib::gst::utils
