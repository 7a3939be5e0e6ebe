// The local record of this client's sources (captures, pages' addresses, files' paths) in a
// solo studio: an entry lives exactly as long as its source in the document, whichever command
// takes the source out; an entry of a source the document never held stays, and so do the
// entries of a studio the user leaves for another or logs out of.
#include <gtest/gtest.h>

#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "Quorvinta/store/local_sources.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;
namespace records = Quorvinta::records;

sl::Source extra_camera(const std::string& id) {
  sl::DevicesSource cam;
  cam.id = id, cam.key = "k", cam.name = "Cam", cam.client_id = "me", cam.stream_id = id + "-stream", cam.is_extra = true;
  cam.video = sl::VideoSourceData{"Cam A", 640, 480, 30, false, std::nullopt};
  return sl::Source{cam};
}

sl::Source page() {
  sl::BrowserSource p;
  p.id = "page", p.key = "k", p.name = "Page", p.client_id = "me", p.stream_id = "page-stream";
  p.url = "http://127.0.0.1:8080/";
  p.video = sl::VideoSourceData{"page", 1280, 720, 30, false, std::nullopt};
  return sl::Source{p};
}

sl::Source clip() {
  sl::FileSource f;
  f.id = "clip", f.key = "k", f.name = "Clip", f.client_id = "me", f.stream_id = "clip-stream";
  f.video = sl::VideoSourceData{"clip.mp4", 320, 240, 30, false, std::nullopt};
  return sl::Source{f};
}

// The solo studio (no link): the test document (with the local microphone "mic") and, in its
// active scene, the extra camera "cam", the page "page" and the file "clip", each shown by one
// node "<id>_n".
HarnessOptions solo_studio() {
  HarnessOptions o;
  o.join = false;
  o.document = test_document();
  const std::string scene = active_scene(o.document);
  std::uint32_t order = 0x500000u;
  for (sl::Source source : {extra_camera("cam"), page(), clip()}) {
    const std::string id = source.id();
    sl::GraphicsNodeData placed;
    placed.scale_x = placed.scale_y = 0.5f;
    o.document.graph.insert_node(sl::Node{id + "_n", "k", id, true, order += 0x10000u, id, scene, placed});
    o.document.graph.sources.emplace(id, std::move(source));
  }
  return o;
}

// What the user set here: the solo studio's capture, page address and file path, and the same of
// sources this document never held ("gone-cam" is held by the other studio of the switch test).
records::LocalSourcesV1 keep_entries(StudioHarness& h) {
  auto& settings = *h.context()->settings_store;
  const sl::StudioState doc = h.document();
  for (const char* id : {"mic", "cam"}) EXPECT_TRUE(Quorvinta::store::set_local_capture(settings, *doc.graph.get_source(id)));
  EXPECT_TRUE(Quorvinta::store::set_local_capture(settings, extra_camera("gone-cam")));
  EXPECT_TRUE(Quorvinta::store::set_local_page_url(settings, "page", "http://127.0.0.1:8080/"));
  EXPECT_TRUE(Quorvinta::store::set_local_page_url(settings, "gone-page", "http://127.0.0.1:8081/"));
  EXPECT_TRUE(Quorvinta::store::set_local_file_path(settings, "clip-stream", "/home/user/clip.mp4"));
  EXPECT_TRUE(Quorvinta::store::set_local_file_path(settings, "gone-stream", "/home/user/gone.mp4"));
  return Quorvinta::store::read_local_sources(settings);
}

records::LocalSourcesV1 record_of(StudioHarness& h) {
  return Quorvinta::store::read_local_sources(*h.context()->settings_store);
}

// A change of the document that removes nothing: the document as the user had it when it
// removes a source has been announced.
void announce_unchanged(StudioHarness& h) {
  ASSERT_TRUE(h.invoke("set_node_position", R"({"id":"shape_n","x":7,"y":8,"finished":true})").ok);
}

// A source's entry: its capture or page address by source id, its file path by stream id.
enum class Entry : std::uint8_t { Capture, Page, File };

void forget(records::LocalSourcesV1& record, Entry entry, const std::string& key) {
  switch (entry) {
    case Entry::Capture: record.captures.erase(key); break;
    case Entry::Page: record.page_urls.erase(key); break;
    case Entry::File: record.file_paths.erase(key); break;
  }
}

TEST(LocalRecord, AnEntryGoesWithItsSourceWhicheverCommandRemovesIt) {
  struct Kept {
    std::string source;  // the source the command takes out of the document
    Entry entry;
    std::string key;  // its entry's
  };
  struct Row {
    std::string command;
    Kept kept;
  };
  // The main microphone needs the explicit removal; the others go with their last node.
  std::vector<Row> rows = {{"remove_source", {"mic", Entry::Capture, "mic"}}};
  for (const Kept& kept : {Kept{"cam", Entry::Capture, "cam"}, Kept{"page", Entry::Page, "page"},
                           Kept{"clip", Entry::File, "clip-stream"}}) {
    for (const char* command : {"remove_node", "assign_source", "unassign_source", "assign_source_to_new_placeholder"}) {
      rows.push_back({command, kept});
    }
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.kept.source);
    StudioHarness h(solo_studio());
    records::LocalSourcesV1 expected = keep_entries(h);
    ASSERT_NO_FATAL_FAILURE(announce_unchanged(h));
    ASSERT_EQ(record_of(h), expected) << "a change that removes nothing forgot an entry";

    const std::string& id = row.kept.source;
    const std::string body =
        row.command == "remove_source"      ? R"({"id":")" + id + R"("})"
        : row.command == "remove_node"      ? R"({"id":")" + id + R"(_n"})"
        : row.command == "assign_source"    ? R"({"prevSourceId":")" + id + R"(","nextSourceId":"shape","swap":false})"
        : row.command == "unassign_source"  ? R"({"id":")" + id + R"("})"
                                            : R"({"prevSourceId":")" + id + R"(","name":"Seat","linkId":"g1"})";
    const Reply reply = h.invoke(row.command, body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    ASSERT_EQ(h.document().graph.get_source(id), nullptr) << "the source stayed";
    forget(expected, row.kept.entry, row.kept.key);
    EXPECT_EQ(record_of(h), expected);
  }
}

// Joining another studio, its syncs and a logout: a studio's document is followed from its own
// documents only, so the entries of the studio left stay for when the user comes back to it.
TEST(LocalRecord, SwitchingStudioForgetsNothing) {
  StudioHarness h(solo_studio());
  h.context()->session_store = std::make_shared<Quorvinta::store::SharedStore>(
      Quorvinta::store::StoreHandle{.name = "session", .backend = Quorvinta::store::memory_backend()});
  records::LocalSourcesV1 expected = keep_entries(h);
  ASSERT_NO_FATAL_FAILURE(announce_unchanged(h));

  // The studio listener takes the other studio's copy as a whole: none of the solo studio's
  // sources is in it.
  sl::StudioState other = test_document("me");
  other.graph.sources.erase("mic");
  other.graph.nodes.erase("mic_n");
  other.graph.sources.emplace("gone-cam", extra_camera("gone-cam"));
  auto take_copy = [&](const sl::StudioState& copy) {
    h.edit([&](sl::StudioState& doc) {
      doc = copy;
      emit_event(*h.context(), doc, "studio-b");
    });
  };
  take_copy(other);
  EXPECT_EQ(record_of(h), expected) << "joining forgot the solo studio's entries";
  ASSERT_NO_FATAL_FAILURE(announce_unchanged(h));
  EXPECT_EQ(record_of(h), expected);

  // A later sync of the same studio without one of its sources forgets that one only.
  other.graph.sources.erase("gone-cam");
  take_copy(other);
  expected.captures.erase("gone-cam");
  EXPECT_EQ(record_of(h), expected);

  // The logout leaves a default document; the changes made in it forget nothing either.
  auto logging_out = h.invoke_async("logout", platform::json::Value::object());
  ASSERT_TRUE(h.wait_traced("webrtc:LoggedOut"));
  const auto logged_out = h.webrtc_messages<wse::LoggedOut>();
  ASSERT_EQ(logged_out.size(), 1u);
  logged_out[0]->reply.send(shared_lib::Result<void>{});
  ASSERT_EQ(logging_out.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Reply out = logging_out.get();
  ASSERT_TRUE(out.ok) << out.value.dump();
  ASSERT_TRUE(h.invoke("add_scene", R"({"name":"Top","dynamic":false})").ok);
  EXPECT_EQ(record_of(h), expected) << "the logout's document forgot the user's entries";
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
