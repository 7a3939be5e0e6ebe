#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "pulse_server.hpp"
#include "shared_lib/media_stream/default_endpoint.hpp"

namespace shared_lib::media_stream::devices {
namespace {

TEST(DefaultAudioEndpoint, BothFlowsOfARunningServer) {
  testing::PulseServer server;
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_until([] { return static_cast<bool>(default_audio_endpoint(0)); }))
      << "the server never answered";

  struct Case {
    int flow;
    AudioEndpoint endpoint;
  };
  const Case cases[] = {
      {0, {"testsink", "Test_Sink"}},
      {1, {"testsink.monitor", "Monitor of Test_Sink"}},
  };
  for (const auto& c : cases) {
    auto got = default_audio_endpoint(c.flow);
    ASSERT_TRUE(got) << c.flow;
    EXPECT_EQ(*got, c.endpoint) << c.flow;
  }
  auto bad_flow = default_audio_endpoint(2);
  ASSERT_FALSE(bad_flow);
  EXPECT_EQ(bad_flow.error().inner().message, "Failed to get default audio endpoint");
}

TEST(DefaultAudioEndpoint, NoServerIsAnAudioError) {
  const auto missing = std::filesystem::temp_directory_path() / "quorvinta-no-pulse-here";
  setenv("PULSE_SERVER", ("unix:" + missing.string()).c_str(), 1);
  auto got = default_audio_endpoint(0);
  unsetenv("PULSE_SERVER");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().variant(), errors::ApplicationError::Variant::Audio);
  EXPECT_EQ(got.error().inner().message, "Failed to create MMDeviceEnumerator");
}

}  // namespace
}  // namespace shared_lib::media_stream::devices
