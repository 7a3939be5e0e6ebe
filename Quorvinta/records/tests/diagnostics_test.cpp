// Diagnostic renderings of the program's records: described records render by their
// descriptions; the secret-bearing ones keep their redacted forms, also inside other records.
#include <gtest/gtest.h>

#include <string>

#include "Quorvinta/records/capture.hpp"
#include "Quorvinta/records/collaboration.hpp"
#include "Quorvinta/records/replies.hpp"
#include "Quorvinta/records/stores.hpp"
#include "platform/json/value.hpp"

namespace rec = Quorvinta::records;
using shared_lib::utils::debug::to_debug;

TEST(Diagnostics, RenderRecordsByTheirDescriptions) {
  // The keys are given as b then a, while the last row expects a first: the value is rendered as
  // compact JSON with sorted keys, quoted and escaped like any other string.
  const auto data = platform::json::Value::parse(R"({"b":[1,null],"a":"x"})");
  ASSERT_TRUE(data);
  // Rows are compared whole, so field order, spacing and punctuation all count. Passing true
  // selects the indented form, with four spaces a level and a trailing comma after each field. A
  // whole framerate keeps its decimal, 30.0. Unmute{true} sets audio only, and video shows as
  // false. In the session row the private key is replaced by a marker even inside the version
  // wrapper, while an absent auth_token still shows as None.
  const struct {
    std::string rendered, expected;
  } cases[] = {
      {to_debug(rec::WindowCaptureInfo{42, "/usr/bin/x", "T"}),
       R"(WindowCaptureInfo { pid: 42, executable_path: "/usr/bin/x", title: "T" })"},
      {to_debug(rec::AddMicSourceArgs{"USB", {48000, 1}}),
       R"(AddMicSourceArgs { device_name: "USB", audio_constraints: AudioConstraints { )"
       R"(sample_rate: 48000, channels: 1 } })"},
      {to_debug(rec::AddCameraSourceArgs{"Cam", {640, 480, 30.0}}, true),
       "AddCameraSourceArgs {\n    device_name: \"Cam\",\n    video_constraints: "
       "VideoConstraints {\n        width: 640,\n        height: 480,\n"
       "        framerate: 30.0,\n    },\n}"},
      {to_debug(rec::RemoteCommandMessage{"c1", std::nullopt, rec::remote_command::Unmute{true}}),
       R"(RemoteCommandMessage { from_client_id: "c1", to_client_id: None, command: Unmute { )"
       R"(audio: true, video: false } })"},
      {to_debug(rec::ThemeMode::System), "System"},
      {to_debug(rec::AppSettingsV1{rec::ThemeMode::Light}), "AppSettingsV1 { theme_mode: Light }"},
      {to_debug(rec::AudioEngineSettingsV1{{"s1"}}),
       R"(AudioEngineSettingsV1 { monitored_source_ids: {"s1"} })"},
      {to_debug(rec::VersionedSession(rec::SessionV1{"pk", std::nullopt})),
       "V1(SessionV1 { client_id_private_key: <redacted>, auth_token: None })"},
      {to_debug(rec::ControllerResponse{"success", std::nullopt, *data}),
       R"(ControllerResponse { status: "success", message: None, data: )"
       R"(Some("{\"a\":\"x\",\"b\":[1,null]}") })"},
  };
  // Each expected text names its own record, so a failure identifies the row without an added
  // message.
  for (const auto& c : cases) EXPECT_EQ(c.rendered, c.expected);
}
