#include "shared_lib/media_types/media_device.hpp"

#include <gst/gst.h>

#include <cmath>
#include <utility>

namespace shared_lib::media_types {

// Takes over a reference the caller already owns without adding one, so the caller must not
// release it afterwards.
DeviceHandle DeviceHandle::adopt(GstDevice* device) {
  DeviceHandle handle;
  handle.device_ = device;
  return handle;
}

DeviceHandle::DeviceHandle(const DeviceHandle& other)
    : device_(other.device_ ? GST_DEVICE(gst_object_ref(other.device_)) : nullptr) {}

DeviceHandle::DeviceHandle(DeviceHandle&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)) {}

// The parameter is already a copy or a moved handle; after the swap its destructor releases the
// old device.
DeviceHandle& DeviceHandle::operator=(DeviceHandle other) noexcept {
  std::swap(device_, other.device_);
  return *this;
}

DeviceHandle::~DeviceHandle() {
  if (device_) gst_object_unref(device_);
}

const std::string& MediaDevice::id() const {
  return std::visit([](const auto& device) -> const std::string& { return device.id; }, value);
}

Result<VideoSettings> compatible_video_caps(const std::vector<VideoDeviceCap>& caps,
                                            double framerate, std::int64_t width,
                                            std::int64_t height) {
  const VideoDeviceCap* chosen = nullptr;
  for (const auto& cap : caps) {
    // A size the device leaves open (-1) is no size.
    if (cap.width < 0 || cap.height < 0) continue;
    // The 32-bit sizes widen to 64 bits here, so a request for 4294967295 cannot match -1.
    if (cap.width != width || cap.height != height) continue;
    // n/0 would be infinite and pass any request.
    if (cap.framerate.denominator == 0) continue;
    const double rate = static_cast<double>(cap.framerate.numerator) /
                        static_cast<double>(cap.framerate.denominator);
    if (!(rate >= framerate)) continue;  // NaN on either side never qualifies
    // Strictly greater keeps the earliest of equal codecs, even when a later one is faster.
    if (!chosen || cap.mimetype > chosen->mimetype) chosen = &cap;
  }
  if (!chosen) {
    return errors::ApplicationError::graphics(errors::ErrorCode::Error,
                                              "No compatible video device caps found");
  }
  // The rate is the capability's own: a request for 15 met by 30/1 yields 30.
  return VideoSettings{chosen->mimetype,
                       static_cast<std::uint32_t>(chosen->width),
                       static_cast<std::uint32_t>(chosen->height),
                       static_cast<double>(chosen->framerate.numerator) /
                           static_cast<double>(chosen->framerate.denominator),
                       8000,
                       PixelFormat::Bgra,
                       std::nullopt};
}

SerializableMediaDevice placeholder_device(const std::string* audio_device_name,
                                           const std::string* video_device_name) {
  std::string text = "dummy";
  DeviceType type = DeviceType::AudioSource;
  // The audio name wins when both are given.
  if (audio_device_name) {
    text = *audio_device_name;
  } else if (video_device_name) {
    text = *video_device_name;
    type = DeviceType::VideoSource;
  }
  SerializableMediaDevice device;
  device.name = text;
  device.type = type;
  device.id = text;
  device.dedupe_id = std::move(text);
  device.api = DeviceApi::Unknown;
  return device;
}

}  // namespace shared_lib::media_types
