// The receivers' gate with real shared-memory pipelines: whatever order a restart and the
// release run in, a released receiver ends in Null and is never started again.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shared_lib/browser/receiver_gate.hpp"

namespace shared_lib::browser {
namespace {

GstState state_of(GstElement* pipeline) {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline, &state, nullptr, 5 * GST_SECOND);
  return state;
}

class ReceiverGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    gchar* dir = g_dir_make_tmp("receiver-gate-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    socket_ = dir_ + "/video";
    const std::string sender_text =
        "videotestsrc is-live=true ! video/x-raw,width=16,height=16 ! shmsink wait-for-connection=false socket-path=" +
        socket_;
    sender_ = gst_parse_launch(sender_text.c_str(), nullptr);
    ASSERT_NE(sender_, nullptr);
    ASSERT_NE(gst_element_set_state(sender_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    receiver_ = gst_parse_launch("shmsrc name=receiver is-live=true ! fakesink sync=false", nullptr);
    ASSERT_NE(receiver_, nullptr);
  }
  void TearDown() override {
    for (GstElement* pipeline : {receiver_, sender_}) {
      if (pipeline == nullptr) continue;
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::string socket_;
  GstElement* sender_ = nullptr;
  GstElement* receiver_ = nullptr;
};

TEST_F(ReceiverGateTest, ARestartStartsTheReceiverUntilTheReleaseAndNeverAfter) {
  ReceiverGate gate;
  ASSERT_TRUE(gate.restart(receiver_, socket_));
  EXPECT_EQ(state_of(receiver_), GST_STATE_PLAYING);
  gate.stop(receiver_);
  EXPECT_EQ(state_of(receiver_), GST_STATE_READY);
  ASSERT_TRUE(gate.restart(receiver_, socket_));

  gate.release(receiver_);
  EXPECT_TRUE(gate.released());
  EXPECT_EQ(state_of(receiver_), GST_STATE_NULL);
  // A restart or a stop posted before the release and run after it.
  EXPECT_FALSE(gate.restart(receiver_, socket_));
  gate.stop(receiver_);
  EXPECT_EQ(state_of(receiver_), GST_STATE_NULL);
}

}  // namespace
}  // namespace shared_lib::browser
