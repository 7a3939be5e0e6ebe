#include "shared_lib/errors/application.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace shared_lib::errors {
namespace {

TEST(ApplicationError, TextFormAndKindRule) {
  struct Case {
    ApplicationError error;
    const char* text;
  } cases[] = {
      {ApplicationError::generic(ErrorCode::Error, "Failed to get receiver from oneshot channel",
                                 "OneShotWaiter"),
       "Error: Error(InnerError { error_code: Error, error_type: Application, message: \"Failed "
       "to get receiver from oneshot channel\", error: None, id: Some(\"OneShotWaiter\") })"},
      {ApplicationError::generic(ErrorCode::Unsupported, "u"),
       "Error: Error(InnerError { error_code: Unsupported, error_type: Application, message: "
       "\"u\", error: None, id: None })"},
      {ApplicationError::audio(ErrorCode::NotImplemented, "", std::nullopt,
                               make_source("Os { code: 5 }")),
       "Audio Error: Error(InnerError { error_code: NotImplemented, error_type: Audio, message: "
       "\"\", error: Some(Os { code: 5 }), id: None })"},
      {ApplicationError::device(ErrorCode::NotFound, "say \"hi\"\n"),
       "Device Error: NotFound(InnerError { error_code: NotFound, error_type: Device, message: "
       "\"say \\\"hi\\\"\\n\", error: None, id: None })"},
      {ApplicationError::recorder(ErrorCode::Timeout, "t", "rec"),
       "Recorder Error: Timeout(InnerError { error_code: Timeout, error_type: Recorder, message: "
       "\"t\", error: None, id: Some(\"rec\") })"},
      {ApplicationError::graphics(ErrorCode::InvalidType, "g"),
       "Graphics Error: InvalidType(InnerError { error_code: InvalidType, error_type: Graphics, "
       "message: \"g\", error: None, id: None })"},
      {GraphError::make(ErrorCode::NotFound, "Node not found", "n1"),
       "Graph Error: GraphError { inner: InnerError { error_code: NotFound, error_type: Graph, "
       "message: \"Node not found\", error: None, id: Some(\"n1\") } }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_EQ(cases[1].error.kind()->tag, ErrorKind::Tag::Error);
  EXPECT_EQ(cases[6].error.variant(), ApplicationError::Variant::Graph);
  EXPECT_EQ(cases[6].error.inner().error_type, ErrorType::Graph);
}

TEST(ApplicationError, EachConstructorLogsOncePrettyAndNothingWhenOff) {
  platform::log::ScopedCapture capture;
  auto error = ApplicationError::generic(ErrorCode::Error,
                                         "Failed to get receiver from oneshot channel",
                                         "OneShotWaiter");
  ApplicationError wrapped = GraphError::make(ErrorCode::InvalidType, "x");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "shared_lib::errors::application");
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_EQ(records[0].message,
            "Error(\n"
            "    InnerError {\n"
            "        error_code: Error,\n"
            "        error_type: Application,\n"
            "        message: \"Failed to get receiver from oneshot channel\",\n"
            "        error: None,\n"
            "        id: Some(\n"
            "            \"OneShotWaiter\",\n"
            "        ),\n"
            "    },\n"
            ")");
  EXPECT_TRUE(records[1].message.starts_with("GraphError {\n    inner: InnerError {\n"));

  capture.clear();
  auto quiet = [] {
    platform::log::ScopedFilter off("shared_lib::errors::application=off");
    return ApplicationError::audio(ErrorCode::Error, "quiet");
  }();
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(quiet.inner().message, "quiet");
}

TEST(ApplicationError, TheUnloggedGenericIsTheGenericWithoutARecord) {
  platform::log::ScopedCapture capture;
  auto quiet = ApplicationError::generic_unlogged(ErrorCode::NotFound, "gone", "pipe");
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(quiet, ApplicationError::generic(ErrorCode::NotFound, "gone", "pipe"));
  EXPECT_EQ(quiet.kind()->tag, ErrorKind::Tag::NotFound);
}

// An error outside input made can be made as often as a peer likes: its record is one compact
// line, the first of its kind written and the rest counted, and the error is the same value.
TEST(ApplicationError, AnErrorFromOutsideLogsThroughTheLimiterInOneLine) {
  platform::log::ScopedCapture capture;
  std::vector<ApplicationError> made;
  for (int i = 0; i < 1000; ++i)
    made.push_back(ApplicationError::generic(Outside{"failed test peer"}, ErrorCode::Error, "Peer \"x\"\nfailed"));
  const auto records = capture.records();
  ASSERT_GE(records.size(), 1u);
  EXPECT_LT(records.size(), 20u);
  EXPECT_EQ(records[0].target, "shared_lib::errors::application");
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_EQ(records[0].message,
            "Error(InnerError { error_code: Error, error_type: Application, message: \"Peer "
            "\\\"x\\\"\\nfailed\", error: None, id: None })");
  for (const auto& r : records) EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
  EXPECT_EQ(made.back(), ApplicationError::generic_unlogged(ErrorCode::Error, "Peer \"x\"\nfailed"));
}

TEST(ApplicationError, PrettyDiagnosticOfGraphVariant) {
  ApplicationError error = GraphError::make(ErrorCode::Error, "m");
  EXPECT_EQ(error.debug(),
            "Graph(GraphError { inner: InnerError { error_code: Error, error_type: Graph, "
            "message: \"m\", error: None, id: None } })");
  EXPECT_EQ(error.debug(true),
            "Graph(\n    GraphError {\n        inner: InnerError {\n            error_code: "
            "Error,\n            error_type: Graph,\n            message: \"m\",\n            "
            "error: None,\n            id: None,\n        },\n    },\n)");
}

}  // namespace
}  // namespace shared_lib::errors
