// Work that may block on a pipeline (a state change, a query), run on GStreamer's call-async
// threads and awaited without holding a runtime worker. This header is the one door to those
// threads: every job through it counts as background work, which the program's teardown waits
// for before its logger and runtime go.
// Thread-safety: the job runs on a GStreamer thread; it owns everything it uses.
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/background_work.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst {

// Runs `job(element)` on one of GStreamer's call-async threads and returns at once. The job
// counts as background work until GStreamer drops it (after it ran, or without running it at
// shutdown); it is destroyed then, so it holds its state by value.
template <class Job>
void call_async_detached(ElementRef element, Job job) {
  detail::background_work_begun();
  gst_element_call_async(
      element.get(), [](GstElement* target, gpointer data) { (*static_cast<Job*>(data))(target); },
      new Job(std::move(job)),
      [](gpointer data) {
        delete static_cast<Job*>(data);
        detail::background_work_ended();
      });
}

// How long a task awaits a call-async job by default: GStreamer's state changes finish well
// within it, or a source's element is stuck.
inline constexpr std::chrono::seconds kCallAsyncLimit{30};

// Runs `job(element)` on one of GStreamer's call-async threads and resumes the awaiting task
// with its result. A task abandoned meanwhile leaves the job to run to its end, so the job
// holds its state by value. None when GStreamer dropped the job without running it, or when it
// has not answered within `limit` (the job then runs on alone). The job counts as background
// work until it is dropped, after its answer is sent.
template <class Job, class R = std::invoke_result_t<Job&, GstElement*>>
boost::asio::awaitable<std::optional<R>> call_async(ElementRef element, Job job,
                                                    platform::runtime::Clock::duration limit = kCallAsyncLimit) {
  struct Call {
    Job job;
    platform::runtime::OneshotSender<R> answer;
    void operator()(GstElement* target) { answer.send(job(target)); }
  };
  auto [sender, receiver] = platform::runtime::oneshot<R>();
  call_async_detached(std::move(element), Call{std::move(job), std::move(sender)});
  // own bound: the caller's limit for GStreamer's call-async threads, which serve no engine
  auto answer = co_await receiver.receive_for(limit);
  if (!answer) co_return std::nullopt;
  co_return std::optional<R>(std::move(*answer));
}

// The pipeline's state change, made on a call-async thread: a change towards Null waits for the
// streaming threads, and one towards Playing may open devices, neither of which may hold a
// runtime worker. Disconnected "Pipeline state change was dropped" when GStreamer dropped it.
boost::asio::awaitable<Result<void>> change_state(pipeline::GstreamerPipeline pipeline, GstState state);

// The same for an element that is not a pipeline of its own (a bin inside one, say).
boost::asio::awaitable<Result<void>> change_element_state(ElementRef element, GstState state);

}  // namespace shared_lib::gst
