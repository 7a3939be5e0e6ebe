/*
 * Requests source pads from a tee, filing them by key in the source's locked map, and sets its
 * pipeline playing.
 */
#include "shared_lib/gst/video/traits.hpp"

#include "platform/log/log.hpp"

namespace shared_lib::gst::video::traits {

boost::asio::awaitable<Result<PadRef>> request_src_pad(TeeSource& source, std::string key) {
  PadRef pad = PadRef::adopt(gst_element_request_pad_simple(source.tee(), "src_%u"));
  {
    // The map keeps its own PadRef beside the returned one; a repeated key replaces the earlier
    // entry.
    auto pads = co_await source.src_pads().lock();
    (*pads)[key] = pad;
  }
  auto& lg = platform::log::get("shared_lib::gst::video::traits");
  if (lg.should_log(spdlog::level::debug)) lg.debug("New source pad requested: {}", key);
  co_return pad;
}

boost::asio::awaitable<Result<void>> play(TeeSource& source) {
  co_return source.pipeline().set_state(GST_STATE_PLAYING);
}

}  // namespace shared_lib::gst::video::traits
