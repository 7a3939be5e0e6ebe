// The interface of a component whose output ends in a tee and that hands out the tee's source
// pads by key (the recorder's audio and video inputs).
// Thread-safety: `src_pads` is guarded by its asynchronous mutex, held only to insert.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>

#include "platform/runtime/mutex.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::video::traits {

class TeeSource {
 public:
  virtual ~TeeSource() = default;
  virtual GstElement* tee() const = 0;
  virtual platform::runtime::Mutex<std::map<std::string, PadRef>>& src_pads() = 0;
  virtual const pipeline::GstreamerPipeline& pipeline() const = 0;
};

// A new "src_%u" pad of the tee recorded under `key` (replacing, not releasing, an earlier
// pad under the same key).
boost::asio::awaitable<Result<PadRef>> request_src_pad(TeeSource& source, std::string key);
// The pipeline to Playing.
boost::asio::awaitable<Result<void>> play(TeeSource& source);

}  // namespace shared_lib::gst::video::traits
