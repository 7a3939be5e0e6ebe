// A document with a media file, a browser page and a camera besides the harness's own sources,
// and the expectations the file, browser and banner tests share: one table row per call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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
  // Events and engine messages with the hold seen at each. Entries in braces are the engines a
  // command tells side by side: each hears of it on its own task, in no promised order.
  std::string trace;
  // The record shared, built from the changed object's new key; none: nothing is shared.
  std::function<S(const std::string& key)> record;
  // The key of the object the call renews ("" when it renews none).
  std::string keyed;
  // The call fails before its change: the document stays as it was.
  bool unchanged = false;
};

// The trace as `expected` writes it: each braced group's entries, and as many of the actual
// trace's at that place, in one order; every other entry in its place.
inline std::pair<std::string, std::string> side_by_side_in_one_order(const std::string& expected,
                                                                     const std::string& actual) {
  std::vector<std::string> theirs;
  std::istringstream actual_words(actual);
  for (std::string word; actual_words >> word;) theirs.push_back(word);
  std::string want, got;
  auto append = [](std::string& to, const std::vector<std::string>& words) {
    for (const auto& w : words) to += (to.empty() ? "" : " ") + w;
  };
  std::size_t at = 0;
  std::vector<std::string> group;
  bool in_group = false;
  std::istringstream expected_words(expected);
  for (std::string word; expected_words >> word;) {
    const bool opens = word.front() == '{', closes = word.back() == '}';
    if (opens) word.erase(0, 1), in_group = true;
    if (closes) word.pop_back();
    if (!in_group) {
      append(want, {word});
      if (at < theirs.size()) append(got, {theirs[at++]});
      continue;
    }
    group.push_back(word);
    if (!closes) continue;
    std::vector<std::string> seen(theirs.begin() + static_cast<std::ptrdiff_t>(std::min(at, theirs.size())),
                                  theirs.begin() + static_cast<std::ptrdiff_t>(std::min(at + group.size(), theirs.size())));
    at += seen.size();
    std::sort(group.begin(), group.end());
    std::sort(seen.begin(), seen.end());
    append(want, group);
    append(got, seen);
    group.clear();
    in_group = false;
  }
  append(got, std::vector<std::string>(theirs.begin() + static_cast<std::ptrdiff_t>(std::min(at, theirs.size())), theirs.end()));
  return {want, got};
}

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
  const auto [want, got] = side_by_side_in_one_order(e.trace, h.trace_text(StudioHarness::WebrtcNotes::Left));
  EXPECT_EQ(got, want);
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
