// Named pipelines on the shared clock, and weak handles to them.
// Thread-safety: handles and weak handles may be copied and used from any thread, including
// GStreamer's streaming threads; the record behind a handle is read-only after creation.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/utils/debug.hpp"

namespace shared_lib::gst::pipeline {

// "VoidPending", "Null", "Ready", "Paused", "Playing".
std::string_view state_name(GstState state);

// Every character outside ASCII letters, digits and "-_:/" becomes one "_".
std::string filter_pipeline_name(std::string_view name);

struct GstreamerPipelineOptions {
  std::optional<std::string> name;  // none: GStreamer generates one
  bool use_shared_clock = false;    // the start-up's system clock and base time 0
  bool disable_start_time = false;  // never recompute the base time on Playing
};

class WeakGstreamerPipeline {
 public:
  // A handle on an element this program does not hold through GstreamerPipeline handles.
  WeakGstreamerPipeline(std::string name, GstElement* pipeline);
  WeakGstreamerPipeline(const WeakGstreamerPipeline& other);
  WeakGstreamerPipeline& operator=(const WeakGstreamerPipeline& other);
  WeakGstreamerPipeline(WeakGstreamerPipeline&&) noexcept = default;
  WeakGstreamerPipeline& operator=(WeakGstreamerPipeline&&) noexcept = default;
  ~WeakGstreamerPipeline();

  const std::string& name() const { return name_; }
  // The pipeline while it exists (for a downgraded handle: while a GstreamerPipeline handle
  // lives, though GStreamer may hold the element a little longer); NotFound "Weak pipeline with
  // name '<name>' not found or has been dropped" otherwise, made without a log record.
  Result<ElementRef> upgrade() const;
  // The pipeline while it exists, without making an error.
  ElementRef try_upgrade() const;
  // Writes no log line of its own.
  Result<void> set_state(GstState state) const;

 private:
  friend class GstreamerPipeline;
  WeakGstreamerPipeline(std::string name, GstElement* pipeline, std::weak_ptr<const void> holders);

  std::string name_;
  std::unique_ptr<GWeakRef> ref_;  // at a fixed heap address for the handle's life
  // For a downgraded handle, the handles' shared record: once it is gone, so is the pipeline.
  std::optional<std::weak_ptr<const void>> holders_;
};

class GstreamerPipeline {
 public:
  // Creates the pipeline under the filtered name.
  static Result<GstreamerPipeline> create(GstreamerPipelineOptions options);

  const std::string& name() const;
  // Borrowed; valid while this handle lives.
  GstElement* pipeline() const;
  // Logs both lines at debug level; an asynchronous change succeeds at once.
  Result<void> set_state(GstState state) const;
  WeakGstreamerPipeline downgrade() const;
  // Number of handles sharing this pipeline.
  long use_count() const { return record_.use_count(); }

  // The last handle sets the pipeline to Null. On one of the pipeline's own streaming
  // threads that cannot be done there, and on a runtime worker it must not block, so there it
  // is handed to GStreamer's call-async thread.
  struct Record;

 private:
  explicit GstreamerPipeline(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  std::shared_ptr<Record> record_;
};

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const GstreamerPipeline& v);
void debug_fmt(::shared_lib::utils::debug::Formatter& f, const WeakGstreamerPipeline& v);

// The error of a state change that GStreamer refused.
errors::ApplicationError state_change_error(GstState state, const std::string& pipeline_name);

}  // namespace shared_lib::gst::pipeline
