/*
 * Runs a real appsrc-to-appsink pipeline and checks that the need-data handler passes on the
 * latest published frame without copying its memory. The frame is published before the pipeline
 * goes to PLAYING, so the first request for data already finds one. The texture's use count, read
 * before the handler is installed, shows how many copies the handler holds.
 */
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include "shared_lib/gst/video/texture_stream.hpp"
#include "test_support.hpp"

namespace shared_lib::gst::video {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

TEST(TextureStream, NeedDataPushesTheLatestFrameByReference) {
  auto texture = std::make_shared<TextureFrames>(media_types::PixelFormat::Bgra, 8, 8);
  GstElement* pipeline = gst_parse_launch("appsrc name=in format=time ! appsink name=out sync=false",
                                          nullptr);
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* appsink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  TextureStream stream{ElementRef::adopt(appsrc), resolve_resources(texture)};
  GstCaps* caps = texture_caps(stream.resources, 30);
  gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
  gst_caps_unref(caps);

  const long before = texture.use_count();
  ASSERT_TRUE(install_need_data(stream));
  ASSERT_TRUE(install_need_data(stream));  // replaces the first handler and its copy
  EXPECT_EQ(texture.use_count(), before + 1);

  GstBuffer* frame = gst_buffer_new_allocate(nullptr, 8 * 8 * 4, nullptr);
  GST_BUFFER_PTS(frame) = 0;
  // The extra reference is for publish; the test's own keeps frame valid for the memory comparison
  // below.
  texture->publish(gst_buffer_ref(frame));
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(appsink), 3 * GST_SECOND);
  ASSERT_NE(sample, nullptr);
  // The frame's memory itself, not a copy of it.
  EXPECT_EQ(gst_buffer_peek_memory(gst_sample_get_buffer(sample), 0),
            gst_buffer_peek_memory(frame, 0));
  const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  EXPECT_STREQ(gst_structure_get_string(s, "format"), "BGRA");
  gst_sample_unref(sample);
  gst_buffer_unref(frame);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(appsink);
  // The stream's appsrc reference must go before the pipeline's, so that the last unref finalizes
  // the appsrc and the handler's copy of the texture goes with it.
  stream.appsrc.reset();
  gst_object_unref(pipeline);
  EXPECT_EQ(texture.use_count(), before - 1 + 1);  // only the stream's own record remains
}

}  // namespace
}  // namespace shared_lib::gst::video
