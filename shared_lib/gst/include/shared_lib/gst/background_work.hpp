// Work handed to GStreamer's own threads (a pipeline or bridge channel released there, a job of
// `call_async`) that the program's teardown must let end: it logs and resumes tasks, so it has
// to end before the logger and the runtime go.
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace shared_lib::gst {

// Pieces of work begun and not yet ended. A pipeline's release ends once the pipeline has
// reached Null, written its lines and been disposed; a job ends once its answer is sent.
std::size_t outstanding_background_work();
// For the program's teardown, on a thread that may block: waits until no work is outstanding
// or `timeout` has passed; true when none is left.
bool wait_for_background_work(std::chrono::milliseconds timeout);

namespace detail {
void background_work_begun();
void background_work_ended();
}  // namespace detail

}  // namespace shared_lib::gst
