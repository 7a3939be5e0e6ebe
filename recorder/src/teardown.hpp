// The end of an output: its end of stream awaited at its sink, its bin torn down on GStreamer's
// call-async threads (counted background work), a file probed for its duration.
//
// Thread-safety: these run on the recorder's callers' tasks and need no lock on the recorder's
// state: they touch only the output given to them, which is already out of the state.
#pragma once

#include <gst/gst.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/oneshot.hpp"
#include "recorder/recorder_state.hpp"

namespace recorder::detail {

// Told when the end of stream reaches the output's sink.
platform::runtime::OneshotReceiver<bool> watch_eos(const OutputBin& output);

// The teardown itself: the tee pads unlinked and released, the bin out of the pipeline and to
// Null. May block (a sink stuck in a write until its connection fails).
void tear_down(const std::string& id, const shared_lib::gst::pipeline::WeakGstreamerPipeline& pipeline,
               const shared_lib::gst::BinRef& bin, const std::vector<OutputBin::TeePad>& pads);

// Runs a teardown job off the runtime and waits for it, at most `limit`. A teardown held up by
// a stuck sink goes on by itself; the output is out of the pipeline then.
boost::asio::awaitable<void> run_teardown(std::string id, shared_lib::gst::ElementRef anchor,
                                          std::function<void()> job,
                                          std::chrono::milliseconds limit = std::chrono::seconds(5));

// Starts a teardown job off the runtime, on `executor`'s tasks, without waiting for it.
void start_teardown(boost::asio::any_io_executor executor, shared_lib::gst::ElementRef anchor,
                    std::function<void()> job);

// Takes an output out of service: torn down off the runtime; a file probed for its duration.
boost::asio::awaitable<RecorderOutput> retire(std::unique_ptr<OutputBin> output,
                                              std::shared_ptr<shared_lib::gst::utils::FileProbe> probe);

}  // namespace recorder::detail
