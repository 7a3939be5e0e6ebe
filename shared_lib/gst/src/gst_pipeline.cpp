#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/background_work.hpp"
#include "shared_lib/gst/init.hpp"
#include "streaming_thread.hpp"

namespace shared_lib::gst::pipeline {

using errors::ApplicationError;
using errors::ErrorCode;

namespace {

constexpr std::string_view kTarget = "shared_lib::gst::pipeline::gst_pipeline";

spdlog::logger& logger() { return platform::log::get(kTarget); }

bool allowed_in_name(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == ':' || c == '/';
}

// The record's release steps, on the thread that runs them.
void release_pipeline(const std::string& name, GstElement* element) {
  if (GstStateChangeReturn ret = gst_element_set_state(element, GST_STATE_NULL);
      ret == GST_STATE_CHANGE_FAILURE) {
    std::string text = state_change_error(GST_STATE_NULL, name).debug(false);
    logger().error("Failed to set GstreamerPipeline {} state to Null: {}", name, text);
  } else {
    logger().debug("GstreamerPipeline {} state set to {}", name, state_name(GST_STATE_NULL));
  }
  logger().debug("Dropped GstreamerPipeline {}", name);
}

struct DeferredRelease {
  std::string name;
};

void deferred_release(GstElement* element, gpointer data) {
  release_pipeline(static_cast<DeferredRelease*>(data)->name, element);
}

// Disposed on the thread that drops the last reference; the count falls only then.
void pipeline_disposed(gpointer, GObject*) { detail::background_work_ended(); }

}  // namespace

struct GstreamerPipeline::Record {
  std::string name;
  ElementRef pipeline;

  ~Record() {
    if (!pipeline) return;
    logger().debug("Setting GstreamerPipeline {} state to {}", name, state_name(GST_STATE_NULL));
    // A streaming thread would have to join itself, and a runtime worker would stall every
    // task behind it while the pipeline winds down; GStreamer's call-async thread keeps a
    // reference to the pipeline until the release has run.
    if (detail::on_streaming_thread_of(pipeline.get()) || platform::runtime::on_worker_thread()) {
      logger().debug("Handing the release of GstreamerPipeline {} to another thread", name);
      // Counted until the pipeline is disposed, after the release's lines are written.
      detail::background_work_begun();
      g_object_weak_ref(G_OBJECT(pipeline.get()), pipeline_disposed, nullptr);
      gst_element_call_async(
          pipeline.get(), deferred_release, new DeferredRelease{name},
          [](gpointer data) { delete static_cast<DeferredRelease*>(data); });
      return;
    }
    release_pipeline(name, pipeline.get());
  }
};

std::string_view state_name(GstState state) {
  switch (state) {
    case GST_STATE_VOID_PENDING: return "VoidPending";
    case GST_STATE_NULL: return "Null";
    case GST_STATE_READY: return "Ready";
    case GST_STATE_PAUSED: return "Paused";
    case GST_STATE_PLAYING: return "Playing";
  }
  return "VoidPending";
}

std::string filter_pipeline_name(std::string_view name) {
  std::string filtered;
  filtered.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (allowed_in_name(c)) {
      filtered.push_back(char(c));
      ++i;
      continue;
    }
    // One "_" per character, whatever the length of its UTF-8 encoding.
    std::size_t length = 1;
    if (c >= 0xF0) {
      length = 4;
    } else if (c >= 0xE0) {
      length = 3;
    } else if (c >= 0xC0) {
      length = 2;
    }
    std::size_t end = i + 1;
    while (end < name.size() && end < i + length &&
           (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
      ++end;
    }
    filtered.push_back('_');
    i = end;
  }
  return filtered;
}

ApplicationError state_change_error(GstState state, const std::string& pipeline_name) {
  return ApplicationError::generic(
      ErrorCode::Error, "Failed to set pipeline state to " + std::string(state_name(state)),
      pipeline_name, errors::make_source("Element failed to change its state"));
}

Result<GstreamerPipeline> GstreamerPipeline::create(GstreamerPipelineOptions options) {
  GstElement* created = nullptr;
  if (options.name) {
    created = gst_pipeline_new(filter_pipeline_name(*options.name).c_str());
  } else {
    created = gst_pipeline_new(nullptr);
  }
  ElementRef element = ElementRef::share(created);
  std::string name = object_name(element.get());

  if (options.use_shared_clock) {
    ClockRef clock = system_clock();
    std::optional<GstClockTime> base = base_time();
    // Before the media framework start-up there is no shared clock to put the pipeline on.
    if (!clock || !base || !gst_element_set_clock(element.get(), clock.get())) {
      // Never left Null: discarded without the release steps.
      return ApplicationError::generic(ErrorCode::Error, "Failed to set clock for pipeline", name);
    }
    gst_element_set_base_time(element.get(), *base);
  }
  if (options.disable_start_time) {
    gst_element_set_start_time(element.get(), GST_CLOCK_TIME_NONE);
  }
  auto record = std::make_shared<Record>();
  record->name = std::move(name);
  record->pipeline = std::move(element);
  return GstreamerPipeline(std::move(record));
}

const std::string& GstreamerPipeline::name() const { return record_->name; }

GstElement* GstreamerPipeline::pipeline() const { return record_->pipeline.get(); }

Result<void> GstreamerPipeline::set_state(GstState state) const {
  auto& lg = logger();
  if (lg.should_log(spdlog::level::debug)) {
    lg.debug("Setting GstreamerPipeline {} state to {}", name(), state_name(state));
  }
  if (gst_element_set_state(pipeline(), state) == GST_STATE_CHANGE_FAILURE) {
    return state_change_error(state, name());
  }
  lg.debug("GstreamerPipeline {} state set to {}", name(), state_name(state));
  return {};
}

WeakGstreamerPipeline GstreamerPipeline::downgrade() const {
  return WeakGstreamerPipeline(name(), pipeline(), std::weak_ptr<const void>(record_));
}

WeakGstreamerPipeline::WeakGstreamerPipeline(std::string name, GstElement* pipeline)
    : name_(std::move(name)), ref_(std::make_unique<GWeakRef>()) {
  g_weak_ref_init(ref_.get(), pipeline);
}

WeakGstreamerPipeline::WeakGstreamerPipeline(std::string name, GstElement* pipeline,
                                             std::weak_ptr<const void> holders)
    : WeakGstreamerPipeline(std::move(name), pipeline) {
  holders_ = std::move(holders);
}

WeakGstreamerPipeline::WeakGstreamerPipeline(const WeakGstreamerPipeline& other)
    : name_(other.name_), ref_(std::make_unique<GWeakRef>()), holders_(other.holders_) {
  ElementRef strong = other.try_upgrade();
  g_weak_ref_init(ref_.get(), strong.get());
}

WeakGstreamerPipeline& WeakGstreamerPipeline::operator=(const WeakGstreamerPipeline& other) {
  if (this != &other) *this = WeakGstreamerPipeline(other);
  return *this;
}

WeakGstreamerPipeline::~WeakGstreamerPipeline() {
  if (ref_) g_weak_ref_clear(ref_.get());
}

ElementRef WeakGstreamerPipeline::try_upgrade() const {
  if (!ref_) return {};
  ElementRef strong = ElementRef::adopt(static_cast<GstElement*>(g_weak_ref_get(ref_.get())));
  // The last handle has set the pipeline to Null, but GStreamer's own work (a state change
  // finishing on its call-async thread, say) can still hold the element: it must not come back.
  if (strong && holders_ && holders_->expired()) return {};
  return strong;
}

Result<ElementRef> WeakGstreamerPipeline::upgrade() const {
  if (ElementRef strong = try_upgrade()) return strong;
  // Meeting a pipeline that is gone is expected: the caller decides whether it is worth a line.
  return ApplicationError::generic(
      ErrorCode::NotFound, "Weak pipeline with name '" + name_ + "' not found or has been dropped",
      name_);
}

Result<void> WeakGstreamerPipeline::set_state(GstState state) const {
  auto strong = upgrade();
  if (!strong) return std::move(strong).error();
  if (gst_element_set_state(strong->get(), state) == GST_STATE_CHANGE_FAILURE) {
    return state_change_error(state, name_);
  }
  return {};
}

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const GstreamerPipeline& v) {
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(v.pipeline(), &current, nullptr, 0);
  f.debug_struct("GstreamerPipeline")
      .field("name", v.name())
      .field_with("state", [&](::shared_lib::utils::debug::Formatter& out) { out.write(state_name(current)); })
      .finish();
}

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const WeakGstreamerPipeline& v) {
  f.debug_struct("WeakGstreamerPipeline").field("name", v.name()).finish();
}

}  // namespace shared_lib::gst::pipeline
