// Feeds arbitrary bytes to the decoder: it must answer an image or an error, never crash.
#include "graphics_engine/assets/decode.hpp"

#include "platform/log/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    platform::log::set_filter("off");
    return true;
  }();
  (void)quiet;
  auto image = graphics_engine::assets::decode_image({data, size});
  if (image) (void)graphics_engine::assets::to_rgba8(*image);
  return 0;
}
