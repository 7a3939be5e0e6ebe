/*
 * Checks the text forms of an error and the one line its handler writes. Tables of cases pair an
 * error with its exact expected text, so a change to a name, a field's order or the escaping shows
 * up here. The logging tests capture records to show that making an error writes nothing and that
 * a flood of handled errors leaves a few short lines.
 */
#include "shared_lib/errors/application.hpp"
#include "shared_lib/errors/report.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace shared_lib::errors {
namespace {

// One case per variant, covering with and without id, an empty message, a source error and a
// message that needs escaping. The graph case differs in shape: its payload is a GraphError
// struct, with no tag around it.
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
  // Case 1 was made with Unsupported, which has no tag and falls back to Error. Later checks pick
  // cases by position, so new ones belong at the end of the table.
  EXPECT_EQ(cases[1].error.kind()->tag, ErrorKind::Tag::Error);
  EXPECT_EQ(cases[6].error.variant(), ApplicationError::Variant::Graph);
  EXPECT_EQ(cases[6].error.inner().error_type, ErrorType::Graph);
}

// An error is a value: making one writes nothing, whoever makes it and however often.
TEST(ApplicationError, MakingAnErrorWritesNothing) {
  platform::log::ScopedCapture capture;
  // Lets records through from trace level up, so that a line at a low level would also be caught.
  platform::log::ScopedFilter all("trace");
  // A hundred rounds, so that a line written only now and then, and not for each error, would
  // still show.
  for (int i = 0; i < 100; ++i) {
    (void)ApplicationError::generic(ErrorCode::Error, "Peer \"x\"\nfailed", "id");
    (void)ApplicationError::audio(ErrorCode::Timeout, "a");
    (void)ApplicationError::graphics(ErrorCode::Error, "g", std::nullopt, make_source("s"));
    (void)ApplicationError::device(ErrorCode::NotFound, "d");
    (void)ApplicationError::recorder(ErrorCode::Error, "r");
    // The conversion from GraphError to ApplicationError is a step of its own and must be silent
    // too.
    ApplicationError wrapped = GraphError::make(ErrorCode::InvalidType, "x");
    (void)wrapped;
  }
  EXPECT_TRUE(capture.records().empty());
}

// The handler's line: the error's texts escaped and cut to their bounds (a 1 MiB id makes no
// 1 MB line), in one line; a flood of one kind is a first line and counts.
TEST(ApplicationError, TheHandlersLineIsBoundedEscapedAndLimited) {
  // The expected text is a std::string here because the last case computes it from the header's
  // bounds. That case has a message and an id of 1048576 bytes each, cut to 256 and 64, with "..."
  // after the closing quote to mark the cut.
  struct Case {
    ApplicationError error;
    std::string text;
  } cases[] = {
      {GraphError::make(ErrorCode::NotFound, "No node found", "n-1"),
       "Graph Error: NotFound \"No node found\" (id \"n-1\")"},
      {ApplicationError::generic(ErrorCode::Error, "say \"hi\"\n[warn] forged", std::nullopt, make_source("Os\r{}")),
       "Error: Error \"say \\\"hi\\\"\\n[warn] forged\", caused by \"Os\\r{}\""},
      {ApplicationError::device(ErrorCode::Timeout, std::string(1 << 20, 'm'), std::string(1 << 20, 'i')),
       "Device Error: Timeout \"" + std::string(kMaxMessageInLine, 'm') + "\"... (id \"" +
           std::string(kMaxIdInLine, 'i') + "\"...)"},
  };
  // The bounds are checked on the text alone first, so that a failure below points to the logging.
  for (const auto& c : cases) EXPECT_EQ(bounded_text(c.error), c.text);

  platform::log::ScopedCapture capture;
  auto& logger = platform::log::get("shared_lib::errors::tests");
  // A thousand errors under one kind, each with the two huge texts of case 2.
  for (int i = 0; i < 1000; ++i)
    log_error(logger, spdlog::level::warn, "test failure", "Handled", cases[2].error);
  const auto records = capture.records();
  ASSERT_GE(records.size(), 1u);
  // The count is not fixed at one, because a slow run may pass the limiter's interval and earn
  // another line.
  EXPECT_LT(records.size(), 5u);
  EXPECT_EQ(records[0].target, "shared_lib::errors::tests");
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  // The first line carries no note of left-out lines, as nothing has been held back yet.
  EXPECT_EQ(records[0].message, "Handled: " + cases[2].text);
  // Later lines may add such a note. The first is 367 bytes: 9 for "Handled: " and 358 for the
  // error, so 1024 leaves ample room.
  for (const auto& r : records) EXPECT_LT(r.message.size(), 1024u);
}

TEST(ApplicationError, PrettyDiagnosticOfGraphVariant) {
  ApplicationError error = GraphError::make(ErrorCode::Error, "m");
  EXPECT_EQ(error.debug(),
            "Graph(GraphError { inner: InnerError { error_code: Error, error_type: Graph, "
            "message: \"m\", error: None, id: None } })");
  // In the pretty form each level adds four spaces and each field ends with a comma, the last one
  // included.
  EXPECT_EQ(error.debug(true),
            "Graph(\n    GraphError {\n        inner: InnerError {\n            error_code: "
            "Error,\n            error_type: Graph,\n            message: \"m\",\n            "
            "error: None,\n            id: None,\n        },\n    },\n)");
}

}  // namespace
}  // namespace shared_lib::errors
