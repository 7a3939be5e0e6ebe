#include "shared_lib/gst/pipeline/monitor.hpp"

#include "platform/log/log.hpp"

namespace shared_lib::gst::pipeline {

using errors::ApplicationError;
using errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get("shared_lib::gst::pipeline::monitor"); }

bool is_level_name(const std::string& name) { return name.rfind("level", 0) == 0; }

// The first child named "level..." of `bin`; with `descend`, each non-matching child bin is
// searched one level deeper. Restarts on resynchronisation; an error ends this search.
ElementRef search(GstBin* bin, bool descend) {
  GstIterator* it = gst_bin_iterate_elements(bin);
  GValue item = G_VALUE_INIT;
  ElementRef found;
  bool done = false;
  while (!done && !found) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (is_level_name(object_name(element))) {
          found = ElementRef::share(element);
        } else if (descend && GST_IS_BIN(element)) {
          found = search(GST_BIN(element), false);
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      case GST_ITERATOR_ERROR:
      case GST_ITERATOR_DONE:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

}  // namespace

ElementRef find_level_element(GstElement* pipeline) {
  if (!GST_IS_BIN(pipeline)) return {};
  return search(GST_BIN(pipeline), true);
}

MonitoredPipeline::MonitoredPipeline(WeakGstreamerPipeline weak, std::string name, BusRef bus)
    : pipeline(std::move(weak)), name(std::move(name)), bus(std::move(bus)) {}

MonitoredPipeline::MonitoredPipeline(MonitoredPipeline&& other) noexcept
    : pipeline(std::move(other.pipeline)),
      name(std::move(other.name)),
      bus(std::move(other.bus)),
      source_ids(std::move(other.source_ids)),
      live_(std::exchange(other.live_, false)) {}

MonitoredPipeline MonitoredPipeline::create(const GstreamerPipeline& pipeline, BusRef bus) {
  if (ElementRef level = find_level_element(pipeline.pipeline())) {
    auto& lg = logger();
    if (lg.should_log(spdlog::level::debug)) {
      lg.debug("Found level element: {}, activating messages", object_name(level.get()));
    }
    g_object_set(level.get(), "post-messages", TRUE, nullptr);
  }
  return MonitoredPipeline(pipeline.downgrade(), pipeline.name(), std::move(bus));
}

MonitoredPipeline::~MonitoredPipeline() {
  if (!live_) return;
  auto& lg = logger();
  lg.debug("Dropping pipeline monitor resources for {}", name);
  if (ElementRef strong = pipeline.try_upgrade()) {
    lg.debug("Deactivating level element for pipeline: {}", name);
    if (ElementRef level = find_level_element(strong.get())) {
      lg.debug("Found level element: {}, deactivating messages", object_name(level.get()));
      g_object_set(level.get(), "post-messages", FALSE, nullptr);
    }
  }
}

Result<void> add_to_table(MonitoredPipelines& table, const GstreamerPipeline& pipeline,
                          std::string_view source_id) {
  GstBus* raw_bus = gst_element_get_bus(pipeline.pipeline());
  if (!raw_bus) {
    return ApplicationError::generic(ErrorCode::Error, "Failed to get bus from pipeline",
                                     pipeline.name());
  }
  BusRef bus = BusRef::adopt(raw_bus);
  auto& lg = logger();
  std::set<std::string> earlier_ids;
  if (auto it = table.find(pipeline.name()); it != table.end()) {
    ElementRef current = it->second.pipeline.try_upgrade();
    if (current.get() == pipeline.pipeline()) {
      it->second.source_ids.emplace(source_id);
      lg.debug("Added source ID: {} to existing pipeline monitor: {}", source_id,
               pipeline.name());
      return {};
    }
    // The pipeline was rebuilt under its old name: watch the new one.
    lg.debug("Replacing pipeline monitor of a {} pipeline: {}", current ? "different" : "dropped",
             pipeline.name());
    earlier_ids = std::move(it->second.source_ids);
    table.erase(it);
  }
  lg.debug("Adding new pipeline monitor: {} for source {}", pipeline.name(), source_id);
  auto entry = MonitoredPipeline::create(pipeline, std::move(bus));
  entry.source_ids = std::move(earlier_ids);
  entry.source_ids.emplace(source_id);
  table.emplace(pipeline.name(), std::move(entry));
  return {};
}

std::vector<std::string> poll_table(const MonitoredPipelines& table,
                                    const BusMessageHandler& handler) {
  std::vector<std::string> gone;
  for (const auto& [key, entry] : table) {
    if (!entry.pipeline.try_upgrade()) {  // only liveness: the reference goes at once
      gone.push_back(key);
      continue;
    }
    while (gst_bus_have_pending(entry.bus.get())) {
      GstMessage* message = gst_bus_timed_pop(entry.bus.get(), GST_MSECOND);
      if (!message) {
        logger().warn("Timed out waiting for messages on bus for pipeline: {}", key);
        break;
      }
      if (handler) handler(entry.pipeline, entry.source_ids, message);
      gst_message_unref(message);
    }
  }
  return gone;
}

void remove_from_table(MonitoredPipelines& table, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto it = table.find(name);
    // Re-added meanwhile with a live pipeline: keep it.
    if (it != table.end() && !it->second.pipeline.try_upgrade()) table.erase(it);
  }
}

void clear_table(MonitoredPipelines& table) {
  table.clear();
  logger().debug("Stopped pipeline monitor");
}

}  // namespace shared_lib::gst::pipeline
