// The state changes of one page's receiving pipelines (`shmsrc name=receiver ! …`), one at a
// time. A restart and the owner's release are posted to GStreamer's call-async threads, which
// may run them in any order; once released, a receiver is never started again, so a restart
// posted before the release cannot leave a pipeline playing after its owner let it go.
//
// Thread-safety: any thread. Every call may wait for a state change: call it on a thread
// that may block (a call-async job), never on a runtime worker or a streaming thread.
#pragma once

#include <gst/gst.h>

#include <mutex>
#include <string>

namespace shared_lib::browser {

class ReceiverGate {
 public:
  // The name of the receiving element in a receiving pipeline.
  static constexpr const char* kReceiverName = "receiver";

  // Ready, the receiver pointed at `socket_path`, then Playing. False when released (the
  // pipeline is left as it is) or when the start failed.
  bool restart(GstElement* pipeline, const std::string& socket_path);
  // Ready, unless released.
  void stop(GstElement* pipeline);
  // Null; no restart or stop changes the pipelines afterwards.
  void release(GstElement* pipeline);
  bool released() const;

 private:
  mutable std::mutex mutex_;
  bool released_ = false;
};

}  // namespace shared_lib::browser
