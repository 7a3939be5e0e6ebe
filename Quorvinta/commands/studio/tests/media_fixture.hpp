// A document with a media file, a browser page and a camera besides the harness's own sources,
// and the expectations the file, browser and banner tests share: one table row per call.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "shared_lib/errors/application.hpp"

namespace Quorvinta::commands::studio::testing {

using platform::shell::Reply;
using S = sl::StateChange;
using shared_lib::errors::ErrorCode;

// test_document() with the file source "file" (playing, not looping), the browser source
// "browser" (1280 x 720 at https://example.com/a) and the camera "cam" (1280 x 720); keys "k".
inline sl::StudioState media_document() {
  sl::StudioState doc = test_document();
  sl::VideoSourceData video;
  video.width = 1280;
  video.height = 720;
  sl::FileSource file;
  file.id = "file", file.key = "k", file.name = "Clip", file.client_id = "me", file.stream_id = "file";
  file.video = video;
  doc.graph.sources.insert_or_assign("file", sl::Source{file});
  sl::BrowserSource browser;
  browser.id = "browser", browser.key = "k", browser.name = "Page", browser.client_id = "me";
  browser.stream_id = "browser", browser.url = "https://example.com/a", browser.video = video;
  doc.graph.sources.insert_or_assign("browser", sl::Source{browser});
  sl::DevicesSource cam;
  cam.id = "cam", cam.key = "k", cam.name = "Camera", cam.client_id = "me", cam.stream_id = "cam";
  cam.video = video;
  doc.graph.sources.insert_or_assign("cam", sl::Source{cam});
  return doc;
}

inline HarnessOptions media_options() {
  HarnessOptions options;
  options.document = media_document();
  return options;
}

// The answer of a Generic error.
inline platform::json::Value generic_error(ErrorCode code, std::string_view message,
                                           std::optional<std::string> id = std::nullopt) {
  return shared_lib::errors::ApplicationError::generic(code, message, std::move(id)).into_invoke_error();
}

// What one call must leave behind.
struct Expected {
  // The answer: exactly this value, or (binding failures) a text starting with `refusal`.
  platform::json::Value reply;
  std::string refusal;
  // Events and engine messages with the hold seen at each.
  std::string trace;
  // The record shared, built from the changed object's new key; none: nothing is shared.
  std::function<S(const std::string& key)> record;
  // The key of the object the call renews ("" when it renews none).
  std::string keyed;
  // The call fails before its change: the document stays as it was.
  bool unchanged = false;
};

// The library's banner first: a banner that a scene shows also has a source of its id, which
// keeps its own key.
inline std::string banner_or_source_key(const sl::StudioState& doc, const std::string& id) {
  if (auto banner = doc.banners.find(id); banner != doc.banners.end()) return banner->second.key;
  const sl::Source* source = doc.graph.get_source(id);
  return source == nullptr ? std::string() : source->key();
}

// Checks the reply, the trace, the record (or that nothing was queued on the link) and, for a
// call that fails before its change, that the document is as it was.
inline void expect_outcome(StudioHarness& h, const Reply& reply, const Expected& e, const std::string& before) {
  const sl::StudioState after = h.document();
  if (!e.refusal.empty()) {
    ASSERT_FALSE(reply.ok);
    ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
    EXPECT_TRUE(reply.value.as_string().starts_with(e.refusal)) << reply.value.as_string();
  } else {
    EXPECT_EQ(reply.value, e.reply) << reply.value.dump();
    EXPECT_EQ(reply.ok, e.reply.is_null());
  }
  EXPECT_EQ(h.trace_text(StudioHarness::WebrtcNotes::Left), e.trace);
  const std::string key = e.keyed.empty() ? std::string() : banner_or_source_key(after, e.keyed);
  if (e.record) {
    if (!e.keyed.empty()) {
      EXPECT_EQ(key.size(), 24u);
    }
    const auto records = h.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], e.record(key));
  } else {
    EXPECT_EQ(h.queued_on_link(), 0u);
    EXPECT_TRUE(h.records().empty());
  }
  if (e.unchanged) {
    EXPECT_EQ(document_json(after), before) << "a refused call changes nothing";
  }
}

}  // namespace Quorvinta::commands::studio::testing
