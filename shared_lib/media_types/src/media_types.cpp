/*
 * Maps media enumeration values to their JSON strings; every json_name overload forwards to one
 * template that searches the enumeration's described entries.
 */
#include "shared_lib/media_types/media_types.hpp"

#include "platform/json/describe.hpp"
#include "shared_lib/media_types/device.hpp"

namespace shared_lib::media_types {
namespace {

template <class E>
std::string_view json_of(E v) {
  const auto* e = platform::json::enum_entry(v);
  // A value without an entry yields an empty view instead of dereferencing null.
  return e ? e->json : std::string_view{};
}

}  // namespace

std::string_view json_name(AudioCodec v) { return json_of(v); }
std::string_view json_name(VideoCodec v) { return json_of(v); }
std::string_view json_name(SampleFormat v) { return json_of(v); }
std::string_view json_name(AudioLayout v) { return json_of(v); }
std::string_view json_name(PixelFormat v) { return json_of(v); }
std::string_view json_name(DeviceType v) { return json_of(v); }
std::string_view json_name(DeviceApi v) { return json_of(v); }

}  // namespace shared_lib::media_types
