/*
 * Moves GStreamer state changes, which may block, onto its call-async threads and lets a coroutine
 * await the result. Both functions wrap the change in a job and report a job that was dropped as
 * Disconnected, under the object's name.
 */
#include "shared_lib/gst/call_async.hpp"

#include "shared_lib/gst/utils.hpp"

namespace shared_lib::gst {

using errors::ApplicationError;
using errors::ErrorCode;

namespace {

Result<void> dropped(const std::string& name) {
  return ApplicationError::generic(ErrorCode::Disconnected, "Pipeline state change was dropped", name);
}

}  // namespace

boost::asio::awaitable<Result<void>> change_state(pipeline::GstreamerPipeline pipeline, GstState state) {
  ElementRef element = ElementRef::share(pipeline.pipeline());
  // Taken before the pipeline is moved into the job.
  std::string name = pipeline.name();
  auto job = [pipeline = std::move(pipeline), state](GstElement*) { return pipeline.set_state(state); };
  auto task = call_async(std::move(element), std::move(job));
  auto changed = co_await std::move(task);
  if (!changed) co_return dropped(name);
  co_return std::move(*changed);
}

boost::asio::awaitable<Result<void>> change_element_state(ElementRef element, GstState state) {
  std::string name = object_name(element.get());
  auto job = [state](GstElement* target) { return utils::set_element_state(target, state); };
  auto task = call_async(std::move(element), std::move(job));
  auto changed = co_await std::move(task);
  // The outer result tells whether the job ran, the inner one whether the state change succeeded.
  if (!changed) co_return dropped(name);
  co_return std::move(*changed);
}

}  // namespace shared_lib::gst
