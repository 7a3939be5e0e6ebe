// The program's record of one media-framework device (a microphone, a speaker, a camera, a
// display), the placeholder description of a device a source names but the system lacks, and
// the choice of a camera's capture settings among its capabilities.
//
// Capability lists keep the order the device gives them (the first of equal entries stays), so
// the first entry is the device's preferred format.
// Thread-safety: plain values; the device handle is reference counted and may be copied across
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_types/device.hpp"
#include "shared_lib/media_types/media_types.hpp"

typedef struct _GstDevice GstDevice;

namespace shared_lib::media_types {

// One counted reference to a GstDevice (capture elements are made from it).
class DeviceHandle {
 public:
  DeviceHandle() = default;
  // Takes over a reference the caller owns.
  static DeviceHandle adopt(GstDevice* device);
  DeviceHandle(const DeviceHandle& other);
  DeviceHandle(DeviceHandle&& other) noexcept;
  DeviceHandle& operator=(DeviceHandle other) noexcept;
  ~DeviceHandle();

  GstDevice* get() const { return device_; }
  explicit operator bool() const { return device_ != nullptr; }
  friend bool operator==(const DeviceHandle& a, const DeviceHandle& b) {
    return a.device_ == b.device_;
  }

 private:
  GstDevice* device_ = nullptr;
};

struct VideoDevice {
  std::string dedupe_id;
  std::string id;
  std::string name;
  std::vector<VideoDeviceCap> caps;  // may be empty
  std::optional<std::string> path;
  DeviceHandle device;
  DeviceType device_class = DeviceType::Unknown;
  DeviceApi api = DeviceApi::Unknown;
};

struct AudioDevice {
  std::string id;
  std::string dedupe_id;
  std::string name;
  std::vector<AudioDeviceCap> caps;  // never empty when made from a device
  DeviceHandle device;
  bool is_loopback = false;
  DeviceType device_class = DeviceType::Unknown;
  DeviceApi api = DeviceApi::Unknown;
};

struct MediaDevice {
  std::variant<VideoDevice, AudioDevice> value;

  const VideoDevice* video() const { return std::get_if<VideoDevice>(&value); }
  const AudioDevice* audio() const { return std::get_if<AudioDevice>(&value); }
  const std::string& id() const;
};

// The settings of the first capability, among those of exactly `width` x `height` whose frame
// rate is at least `framerate`, with the highest codec value: the capability's codec, size and
// frame rate (not the requested one), 8000 b/s, BGRA. Sizes compare in 64 bits so any 32-bit
// request of either signedness compares as written; a capability without a valid rate (zero
// denominator, not a number) never qualifies. None: the Graphics error "No compatible video
// device caps found".
Result<VideoSettings> compatible_video_caps(const std::vector<VideoDeviceCap>& caps,
                                            double framerate, std::int64_t width,
                                            std::int64_t height);

// The placeholder description of a devices source: named after its audio device, else its
// video device, else "dummy"; api Unknown, no capabilities, neither loopback nor default.
SerializableMediaDevice placeholder_device(const std::string* audio_device_name,
                                           const std::string* video_device_name);

// `source` is a studio devices source (optional `audio` and `video`, each with a
// `device_name`); taken generically because the studio records build on this component.
template <class DevicesSource>
SerializableMediaDevice from_devices_source(const DevicesSource& source) {
  return placeholder_device(source.audio ? &source.audio->device_name : nullptr,
                            source.video ? &source.video->device_name : nullptr);
}

}  // namespace shared_lib::media_types
