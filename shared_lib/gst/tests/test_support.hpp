// Shared set-up of the media tests: the framework started once per test program with its
// registry in a temporary directory, real pipelines from launch descriptions, and media files
// made by GStreamer itself.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shared_lib/gst/init.hpp"

namespace shared_lib::gst::testing {

inline std::filesystem::path temp_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-gst-XXXXXX").string();
    return std::filesystem::path(g_mkdtemp(pattern.data()));
  }();
  return dir;
}

// Removes the temporary directory at the end of the program.
class TempDirEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove_all(temp_dir()); }
};

class MediaEnvironment : public TempDirEnvironment {
 public:
  void SetUp() override { ASSERT_TRUE(init_media_framework(temp_dir().string()).has_value()); }
};

// Runs `description` to its end (EOS) or fails the test.
inline void run_to_end(const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  ASSERT_EQ(error, nullptr) << error->message;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS) << description;
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

// An H.264 MP4 of `seconds` at 30 frames per second, 320x240.
inline std::filesystem::path make_mp4(const std::string& file_name, int seconds) {
  auto path = temp_dir() / file_name;
  gchar* location = g_strescape(path.c_str(), nullptr);
  run_to_end("videotestsrc num-buffers=" + std::to_string(seconds * 30) +
             " ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc speed-preset=ultrafast"
             " ! mp4mux ! filesink location=\"" + std::string(location) + "\"");
  g_free(location);
  return path;
}

// One second of S16LE stereo at 48000 Hz in `muxer` ("wavenc", "matroskamux").
inline std::filesystem::path make_audio(const std::string& file_name, const std::string& muxer) {
  auto path = temp_dir() / file_name;
  gchar* location = g_strescape(path.c_str(), nullptr);
  run_to_end("audiotestsrc num-buffers=47 samplesperbuffer=1024 ! "
             "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved ! " + muxer + " ! "
             "filesink location=\"" + std::string(location) + "\"");
  g_free(location);
  return path;
}

}  // namespace shared_lib::gst::testing
