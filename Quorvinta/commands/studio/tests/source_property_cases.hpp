// One table row per call of a source property command, run on the studio harness: the body, how
// the engines answer, and what must come of it (reply, engine messages and event with the hold
// each saw, the edit record, the document).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "shared_lib/errors/application.hpp"
#include "shared_lib/studio/source.hpp"

namespace Quorvinta::commands::studio::testing {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;
using S = sl::StateChange;

// ---- Expected replies ----------------------------------------------------------------------

// Made when the row runs: errors log when they are made, and the tables are built while the
// tests are listed.
using Failure = std::function<ApplicationError()>;

inline Failure graph_failure(ErrorCode code, std::string message, std::string id) {
  return [=] { return ApplicationError(GraphError::make(code, message, id)); };
}
inline Failure generic_failure(ErrorCode code, std::string message,
                               std::optional<std::string> id = std::nullopt) {
  return [=] { return ApplicationError::generic(code, message, id); };
}
inline Failure graphics_failure(ErrorCode code, std::string message,
                                std::optional<std::string> id = std::nullopt) {
  return [=] { return ApplicationError::graphics(code, message, id); };
}
// The shell's invalid-arguments text starts so.
inline std::string invalid_args(std::string_view key, std::string_view command) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`";
}

// ---- Document parts ------------------------------------------------------------------------

inline sl::Node showing(const std::string& id, const std::string& source, const std::string& parent,
                        std::uint32_t sort_order, bool graphics = true) {
  sl::Node n;
  n.id = id;
  n.key = "k";
  n.name = id;
  n.sort_order = sort_order;
  n.source_id = source;
  n.parent_source_id = parent;
  if (graphics) n.graphics = sl::GraphicsNodeData{};
  return n;
}

inline void put(sl::StudioState& doc, sl::Source source) {
  std::string id = source.id();
  doc.graph.sources.emplace(std::move(id), std::move(source));
}

// ---- Rows ----------------------------------------------------------------------------------

struct Case {
  std::string label{};
  std::string command{};
  std::string body{};
  // How the engines answer; `closed` engines refuse every message.
  Answer compositor = Answer::Ok;
  Answer media = Answer::Ok;
  std::vector<Engine> closed{};
  // Installs the test's own engine responders (before the script applies).
  std::function<void(StudioHarness&)> prepare{};
  // The error answered (its user-interface form), or for binding failures the start of the
  // shell's text; neither: the reply is null.
  Failure error{};
  std::string shell_text{};
  // Events and engine messages with the hold each saw; WebRTC's copy is not listed (it is told
  // without waiting, so its place in the trace is not fixed).
  std::string trace{};
  // The source that takes the change key; empty: no key changes.
  std::string renewed{};
  // The record shared, made with the key the source holds afterwards; none: nothing shared.
  std::function<S(const std::string& key)> record{};
  // Further checks of the document and the engines' messages.
  std::function<void(StudioHarness&, const sl::StudioState& before, const sl::StudioState& after)> check{};
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

inline std::string key_of(const sl::StudioState& doc, const std::string& source_id) {
  const sl::Source* source = doc.graph.get_source(source_id);
  return source == nullptr ? std::string() : source->key();
}

// Runs the row on a fresh harness over `document`.
inline void run_case(const Case& c, sl::StudioState document) {
  HarnessOptions options;
  options.document = std::move(document);
  StudioHarness harness(std::move(options));
  if (c.prepare) c.prepare(harness);
  harness.script(Engine::Compositor, c.compositor);
  harness.script(Engine::Media, c.media);
  for (Engine engine : c.closed) harness.close(engine);
  const sl::StudioState before = harness.document();

  const platform::shell::Reply reply = harness.invoke(c.command, c.body);
  if (c.error) {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value.dump(), c.error().into_invoke_error().dump());
  } else if (!c.shell_text.empty()) {
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
    EXPECT_TRUE(reply.value.as_string().starts_with(c.shell_text)) << reply.value.dump();
  } else {
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value.dump(), "null");
  }
  EXPECT_EQ(harness.trace_text(StudioHarness::WebrtcNotes::Left), c.trace);

  const sl::StudioState after = harness.document();
  if (!c.renewed.empty()) {
    const std::string key = key_of(after, c.renewed);
    EXPECT_EQ(key.size(), 24u);
    EXPECT_NE(key, key_of(before, c.renewed));
  }
  if (c.record) {
    const auto records = harness.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], c.record(key_of(after, c.renewed)));
  } else {
    EXPECT_EQ(harness.queued_on_link(), 0u);
    EXPECT_TRUE(harness.records().empty());
  }
  if (c.renewed.empty()) {
    EXPECT_EQ(after, before);
  }
  if (c.check) c.check(harness, before, after);
}

}  // namespace Quorvinta::commands::studio::testing
