// Work that may block on a pipeline (a state change, a query), run on GStreamer's call-async
// threads and awaited without holding a runtime worker.
// Thread-safety: the job runs on a GStreamer thread; it owns everything it uses.
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/oneshot.hpp"
#include "shared_lib/gst/background_work.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"

namespace shared_lib::gst {

// Runs `job(element)` on one of GStreamer's call-async threads and resumes the awaiting task
// with its result. A task abandoned meanwhile leaves the job to run to its end, so the job
// holds its state by value. None when GStreamer dropped the job without running it. The job
// counts as background work until it is dropped, after its answer is sent.
template <class Job, class R = std::invoke_result_t<Job&, GstElement*>>
boost::asio::awaitable<std::optional<R>> call_async(ElementRef element, Job job) {
  struct Call {
    Job job;
    platform::runtime::OneshotSender<R> answer;
  };
  auto [sender, receiver] = platform::runtime::oneshot<R>();
  detail::background_work_begun();
  gst_element_call_async(
      element.get(),
      [](GstElement* target, gpointer data) {
        auto* call = static_cast<Call*>(data);
        call->answer.send(call->job(target));
      },
      new Call{std::move(job), std::move(sender)},
      [](gpointer data) {
        delete static_cast<Call*>(data);
        detail::background_work_ended();
      });
  element.reset();  // the job holds its own reference
  auto answer = co_await receiver.receive();
  if (!answer) co_return std::nullopt;
  co_return std::optional<R>(std::move(*answer));
}

}  // namespace shared_lib::gst
