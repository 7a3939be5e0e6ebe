// The table of an owner's monitored pipelines, whose buses are polled from the owner's
// application loop (no bus watches); every message goes to a handler given by the caller. The
// loop's tickable that drives it is the media stream layer's (it needs the media events).
//
// Thread-safety: the owner's loop state lock guards the table (read for a pass, write for
// removals, stop and add).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::pipeline {

// One watched pipeline. Switches the pipeline's first level element to posting messages
// while it lives, and back off when released (if the pipeline still exists).
class MonitoredPipeline {
 public:
  // Watches `pipeline` through its bus (the reference is taken over).
  static MonitoredPipeline create(const GstreamerPipeline& pipeline, BusRef bus);
  MonitoredPipeline(MonitoredPipeline&& other) noexcept;
  MonitoredPipeline& operator=(MonitoredPipeline&&) = delete;
  MonitoredPipeline(const MonitoredPipeline&) = delete;
  ~MonitoredPipeline();

  WeakGstreamerPipeline pipeline;
  std::string name;
  BusRef bus;
  std::set<std::string> source_ids;

 private:
  MonitoredPipeline(WeakGstreamerPipeline weak, std::string name, BusRef bus);
  bool live_ = true;  // false once moved from
};

using MonitoredPipelines = std::unordered_map<std::string, MonitoredPipeline>;

// What a monitor does with each message: the media layer's bus handler (the pipeline, the
// source ids registered for it, the message, borrowed for the call).
using BusMessageHandler = std::function<void(const WeakGstreamerPipeline&,
                                             const std::set<std::string>&, GstMessage*)>;

// The first element named "level..." among the pipeline's children and their children.
ElementRef find_level_element(GstElement* pipeline);

// Registers `pipeline` for `source_id`. A live entry of the same pipeline gains the source id;
// an entry whose pipeline is gone, or is another pipeline under the same name (a pipeline
// rebuilt under its old name), is replaced by a new one that keeps the earlier source ids.
Result<void> add_to_table(MonitoredPipelines& table, const GstreamerPipeline& pipeline,
                          std::string_view source_id);
// Drains every live entry's bus into the handler; returns the names of entries whose
// pipeline is gone.
std::vector<std::string> poll_table(const MonitoredPipelines& table,
                                    const BusMessageHandler& handler);
void remove_from_table(MonitoredPipelines& table, const std::vector<std::string>& names);
// Releases every entry and logs "Stopped pipeline monitor".
void clear_table(MonitoredPipelines& table);

}  // namespace shared_lib::gst::pipeline
