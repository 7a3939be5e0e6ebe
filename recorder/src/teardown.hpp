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
#include <vector>

#include "platform/runtime/oneshot.hpp"
#include "recorder/recorder_state.hpp"

namespace recorder::detail {

// Told when the end of stream reaches the output's sink.
platform::runtime::OneshotReceiver<bool> watch_eos(const OutputBin& output);

// Unlinks the output's tee pads from its bin and releases them; returns the bin's pads they fed
// (those still linked). Detached, a tee pad can pass the bin nothing more: a push under way
// counts as "not linked" for the tee, which it allows. A pad left linked to a bin that has had
// its end of stream would get "eos" for the next sticky event the tee forwards (a tag, a
// segment) and then for every buffer, and that stops the tee for every output.
std::vector<shared_lib::gst::PadRef> detach_tee_pads(std::vector<OutputBin::TeePad> pads);

// The teardown itself: the tee pads (any left) detached, the bin out of the pipeline and to
// Null, then the ghost pads of the input bins that led to it taken off. May block (a sink stuck
// in a write until its connection fails).
void tear_down(const std::string& id, const shared_lib::gst::pipeline::WeakGstreamerPipeline& pipeline,
               const shared_lib::gst::BinRef& bin, const std::vector<OutputBin::TeePad>& pads,
               const std::vector<shared_lib::gst::PadRef>& passage_ghosts);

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
