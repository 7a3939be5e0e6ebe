/*
 * Checks the pipeline table and the level-element search against real GStreamer objects. The first
 * test drives a pipeline into an error, polls the table while its handle lives and again after it
 * is dropped, then clears the entry. The second builds nested bins by hand and never starts them.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "shared_lib/gst/pipeline/monitor.hpp"
#include "test_support.hpp"

namespace shared_lib::gst::pipeline {
namespace {

// Registered during static initialisation, so its SetUp has GStreamer running before the first
// test; gtest owns and deletes the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

// The table hands each bus message, with the pipeline's source ids, to the caller's handler,
// and reports pipelines that are gone.
TEST(MonitoredPipelines, PollingHandsMessagesToTheHandlerAndReportsGonePipelines) {
  MonitoredPipelines table;
  std::vector<std::pair<std::string, std::set<std::string>>> errors;
  BusMessageHandler handler = [&](const WeakGstreamerPipeline& pipeline,
                                  const std::set<std::string>& ids, GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) errors.emplace_back(pipeline.name(), ids);
  };
  {
    auto made = GstreamerPipeline::create({.name = "broken", .use_shared_clock = true});
    ASSERT_TRUE(made);
    // The missing file makes filesrc fail on start, which puts an error message on the bus.
    GstElement* bin = gst_parse_bin_from_description("filesrc location=/nonexistent/file ! fakesink",
                                                     FALSE, nullptr);
    gst_bin_add(GST_BIN(made->pipeline()), bin);
    ASSERT_TRUE(add_to_table(table, *made, "file-1"));
    ASSERT_TRUE(add_to_table(table, *made, "file-2"));
    (void)made->set_state(GST_STATE_PLAYING);
    EXPECT_TRUE(poll_table(table, handler).empty());
  }
  // Without this, the loop below would pass with nothing to check.
  ASSERT_FALSE(errors.empty());
  for (const auto& [name, ids] : errors) {
    EXPECT_EQ(name, "broken");
    EXPECT_EQ(ids, (std::set<std::string>{"file-1", "file-2"}));
  }
  // The block's end dropped the handle; two ids were added, yet the name comes back once.
  auto gone = poll_table(table, handler);
  EXPECT_EQ(gone, std::vector<std::string>{"broken"});
  remove_from_table(table, gone);
  EXPECT_TRUE(table.empty());
}

TEST(FindLevelElement, OnlyTheFirstMatchOneBinDeep) {
  auto make = [](const char* factory, const char* name) {
    return gst_element_factory_make(factory, name);
  };
  GstElement* pipeline = gst_pipeline_new("search");
  GstElement* outer = gst_bin_new("outer");
  GstElement* inner = gst_bin_new("inner");
  // Sits two bins below the pipeline, in outer and then inner.
  gst_bin_add(GST_BIN(inner), make("level", "level_deep"));
  gst_bin_add(GST_BIN(outer), inner);
  gst_bin_add_many(GST_BIN(pipeline), outer, make("identity", "leve"), nullptr);
  EXPECT_FALSE(find_level_element(pipeline));  // too deep, or too short a name

  gst_bin_add(GST_BIN(outer), make("level", "level"));
  ElementRef found = find_level_element(pipeline);
  ASSERT_TRUE(found);
  EXPECT_EQ(object_name(found.get()), "level");
  // Gives up this reference first, so that unreffing the pipeline frees the whole tree.
  found.reset();
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace shared_lib::gst::pipeline
