// The output bin's base time: the pipeline's plus the bin's offset, applied at once to every
// element within and again on each of the bin's own changes to PLAYING.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "offset_bin.hpp"

namespace {

using recorder::detail::make_offset_bin;
using recorder::detail::set_offset;

constexpr GstClockTime kPipelineBase = 1000 * GST_SECOND;

struct GstInit {
  GstInit() { gst_init(nullptr, nullptr); }
};

// A pipeline with an offset bin of one identity, ghost pads on both sides, driven by a harness.
class OffsetBinTest : public ::testing::Test {
 protected:
  OffsetBinTest() {
    static GstInit init;
    pipeline_ = gst_pipeline_new("pipeline");
    gst_element_set_start_time(pipeline_, GST_CLOCK_TIME_NONE);  // the base time stays as set
    gst_element_set_base_time(pipeline_, kPipelineBase);
    bin_ = GST_ELEMENT(make_offset_bin("output_muxer::test").release());
    inner_ = gst_element_factory_make("identity", "inner");
    gst_bin_add(GST_BIN(bin_), inner_);
    for (const char* name : {"sink", "src"}) {
      GstPad* target = gst_element_get_static_pad(inner_, name);
      gst_element_add_pad(bin_, gst_ghost_pad_new(name, target));
      gst_object_unref(target);
    }
    gst_bin_add(GST_BIN(pipeline_), bin_);  // the pipeline holds the bin's reference
    harness_ = gst_harness_new_with_element(bin_, "sink", "src");
    gst_harness_set_src_caps_str(harness_, "application/x-test");
  }
  ~OffsetBinTest() override {
    gst_harness_teardown(harness_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  // The base time the pipeline hands the bin when it goes to PLAYING, then that change.
  void replay() {
    ASSERT_EQ(gst_element_set_state(bin_, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    gst_element_set_base_time(bin_, kPipelineBase);
    ASSERT_EQ(gst_element_set_state(bin_, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  }

  GstElement* pipeline_ = nullptr;
  GstElement* bin_ = nullptr;
  GstElement* inner_ = nullptr;
  GstHarness* harness_ = nullptr;
};

TEST_F(OffsetBinTest, BaseTimeFollowsTheOffsetAtOnceAndAfterEachChangeToPlaying) {
  struct Case {
    GstClockTimeDiff offset;
    GstClockTime expected;
  };
  const Case cases[] = {
      {0, kPipelineBase},  // nothing to shift: the bin keeps what it was given
      {3 * GST_SECOND, kPipelineBase + 3 * GST_SECOND},
      {-2 * GST_SECOND, kPipelineBase - 2 * GST_SECOND},  // a keyframe before its segment
      {GstClockTimeDiff(40 * GST_MSECOND), kPipelineBase + 40 * GST_MSECOND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    gst_element_set_base_time(bin_, kPipelineBase);
    gst_element_set_base_time(inner_, kPipelineBase);
    set_offset(bin_, c.offset);
    EXPECT_EQ(gst_element_get_base_time(bin_), c.expected);
    EXPECT_EQ(gst_element_get_base_time(inner_), c.expected);
    replay();
    EXPECT_EQ(gst_element_get_base_time(bin_), c.expected);
    EXPECT_EQ(gst_element_get_base_time(inner_), c.expected);
    // Data still passes through.
    ASSERT_EQ(gst_harness_push(harness_, gst_buffer_new_allocate(nullptr, 8, nullptr)), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(harness_);
    ASSERT_NE(out, nullptr);
    gst_buffer_unref(out);
  }
}

// Any other element is left alone; a bin out of any pipeline has nothing to follow.
TEST_F(OffsetBinTest, OtherElementsAndParentlessBinsAreNotShifted) {
  GstElement* plain = gst_element_factory_make("identity", nullptr);
  gst_element_set_base_time(plain, 5 * GST_SECOND);
  set_offset(plain, GST_SECOND);
  EXPECT_EQ(gst_element_get_base_time(plain), 5 * GST_SECOND);
  gst_object_unref(plain);

  auto loose = make_offset_bin("output_muxer::loose");
  gst_element_set_base_time(GST_ELEMENT(loose.get()), 7 * GST_SECOND);
  set_offset(GST_ELEMENT(loose.get()), GST_SECOND);
  EXPECT_EQ(gst_element_get_base_time(GST_ELEMENT(loose.get())), 7 * GST_SECOND);
}

}  // namespace
