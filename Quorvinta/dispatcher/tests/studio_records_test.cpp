// Every studio command the dispatcher registers, called through the dispatcher as the page calls
// it on a studio holding one of everything: the records it shared, applied to a copy of the
// document from before through the apply every peer uses, give this client's document after.
// With the engines answering, failing, and answering only past the engine deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <utility>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Quorvinta/commands/studio/commands.hpp"
#include "Quorvinta/dispatcher/dispatcher.hpp"
#include "everything_fixture.hpp"
#include "platform/shell/testing/test_context.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;
using S = sl::StateChange;
using namespace std::chrono_literals;

// The dispatcher's studio commands: the names of its table that the studio's command groups
// register.
std::vector<std::string> dispatched_studio_commands() {
  platform::shell::CommandTable studio;
  register_studio_property_commands(studio);
  register_studio_structure_commands(studio);
  std::vector<std::string> out;
  for (const auto& info : Quorvinta::dispatcher::commands()) {
    if (studio.find(info.name) != nullptr) out.emplace_back(info.name);
  }
  return out;
}

// The studio commands whose change is no record, and why.
const std::map<std::string, const char*>& changing_by_no_record() {
  static const std::map<std::string, const char*> names = {
      {"logout", "leaves the studio: the link is closed first and the document starts anew, shared with nobody"},
  };
  return names;
}

// Every command of the dispatcher's table runs through the dispatcher, as it does in the program.
HarnessOptions dispatched(HarnessOptions options) {
  options.register_commands = [](platform::shell::CommandTable& table) {
    for (const auto& info : Quorvinta::dispatcher::commands()) {
      table.add_inline(std::string(info.name), [](platform::shell::Invocation& invocation) {
        const bool taken = Quorvinta::dispatcher::invoke_handler(invocation);
        EXPECT_TRUE(taken) << invocation.name;
      });
    }
  };
  return options;
}

// The records shared since the last call of this, up to a mark shared now: the mark's place is
// behind every place taken so far, so the records of every change made before it are there
// once the mark is (10 s at most; a place never filled fails here).
class Records {
 public:
  explicit Records(StudioHarness& h) : h_(h) {}
  std::vector<S> since_last() {
    const std::string mark = "end-of-call-" + std::to_string(++marks_);
    h_.context()->share_order->share_now(h_.context()->multiplayer, S{S::RemoveBanner{mark}});
    auto is_mark = [&](const S& r) {
      const auto* remove = r.get_if<S::RemoveBanner>();
      return remove != nullptr && remove->id == mark;
    };
    std::vector<S> all;
    const bool marked = platform::shell::testing::wait_until([&] {
      all = h_.records();
      for (const auto& r : all) {
        if (is_mark(r)) return true;
      }
      return false;
    });
    EXPECT_TRUE(marked) << "a record's place was never filled";
    std::vector<S> out;
    std::size_t index = 0;
    for (auto& r : all) {
      if (is_mark(r)) break;
      const auto* remove = r.get_if<S::RemoveBanner>();
      const bool a_mark = remove != nullptr && remove->id.starts_with("end-of-call-");
      if (index++ >= seen_ && !r.get_if<S::AddClient>() && !a_mark) out.push_back(std::move(r));
    }
    seen_ = index + 1;
    return out;
  }

 private:
  StudioHarness& h_;
  std::size_t marks_ = 0;
  std::size_t seen_ = 0;
};

enum class Engines { Answering, Failing, Slow };

const char* name_of(Engines engines) {
  switch (engines) {
    case Engines::Answering: return "answering";
    case Engines::Failing: return "failing";
    case Engines::Slow: return "slow";
  }
  return "";
}

struct CallRun {
  Reply reply;
  std::vector<S> records;
  sl::StudioState before;
  sl::StudioState after;
};

CallRun run_call(const Call& call, Engines engines, const Resources& resources) {
  StudioHarness h(dispatched(studio_with_everything()));
  serve_devices(h, devices());
  Records records(h);
  CallRun out;
  EXPECT_TRUE(set_up_call(h, call, resources)) << "the set-up " << call.setup_command << " failed";
  (void)records.since_last();
  out.before = h.document();
  const Engine all[] = {Engine::Compositor, Engine::Media, Engine::Audio};
  if (engines == Engines::Slow) h.context()->engine_deadline = 200ms;
  for (Engine engine : all) {
    if (engines == Engines::Failing) h.script(engine, Answer::Error);
    if (engines == Engines::Slow) h.script(engine, Answer::Keep);
  }
  out.reply = h.invoke(call.command, with_places(call.body, active_scene(out.before), resources.dir));
  out.records = records.since_last();
  out.after = h.document();
  // The slow engines answer now, past the deadline.
  if (engines == Engines::Slow) {
    for (Engine engine : all) h.release_kept(engine);
  }
  return out;
}

// Where two documents' JSON forms part, with some text around it on both sides; empty when they
// are the same.
std::string difference(const std::string& peer, const std::string& here) {
  if (peer == here) return {};
  std::size_t at = 0;
  while (at < peer.size() && at < here.size() && peer[at] == here[at]) ++at;
  const std::size_t from = at > 120 ? at - 120 : 0;
  return "\n  the peer's: ..." + peer.substr(from, 360) + "\n  this one's: ..." + here.substr(from, 360);
}

// The document as a peer has it once it applied the records to its copy of `before`.
sl::StudioState as_a_peer_applies(const sl::StudioState& before, const std::vector<S>& records) {
  sl::StudioState peer = before;
  for (const auto& record : records) {
    auto applied = peer.apply_state_change(record, "peer");
    EXPECT_TRUE(applied) << "a peer refuses " << platform::json::to_value(record).dump();
  }
  return peer;
}

TEST(StudioRecords, EveryDispatchedStudioCommandHasACallOrAReasonForNone) {
  const auto names = dispatched_studio_commands();
  ASSERT_GT(names.size(), 60u);
  std::set<std::string> called;
  for (const auto& call : every_call()) called.insert(call.command);
  const std::set<std::string> known(names.begin(), names.end());
  for (const auto& name : names) {
    EXPECT_TRUE(called.contains(name)) << name << ": give it a call in every_call()";
  }
  for (const auto& [name, why] : changing_by_no_record()) EXPECT_TRUE(known.contains(name)) << name;
  for (const auto& name : called) EXPECT_TRUE(known.contains(name)) << name << " is no studio command the dispatcher has";
  // The studio's groups hold no command the dispatcher leaves out.
  platform::shell::CommandTable studio;
  register_studio_property_commands(studio);
  register_studio_structure_commands(studio);
  for (const auto& name : studio.names()) EXPECT_TRUE(known.contains(name)) << name << " is not dispatched";
}

class StudioRecords : public ::testing::TestWithParam<std::size_t> {};

// A test of its own for each call: each builds three studios.
TEST_P(StudioRecords, ThePeersApplyingTheRecordsGetThisDocument) {
  const Resources resources;
  ASSERT_TRUE(resources.sound_ready);
  const auto calls = every_call();
  ASSERT_LT(GetParam(), calls.size());
  const Call& call = calls[GetParam()];
  if (changing_by_no_record().contains(call.command)) GTEST_SKIP() << changing_by_no_record().at(call.command);
  for (Engines engines : {Engines::Answering, Engines::Failing, Engines::Slow}) {
    SCOPED_TRACE(call.command + " " + call.body + ", engines " + name_of(engines));
    const CallRun r = run_call(call, engines, resources);
    if (engines == Engines::Answering) {
      EXPECT_TRUE(r.reply.ok) << r.reply.value.dump();
    }
    // Success means the change is made: a peer has it from the records.
    if (r.reply.ok) {
      EXPECT_TRUE(!r.records.empty() || document_json(r.after) == document_json(r.before) ||
                  call.command == "get_studio_state");
    }
    EXPECT_EQ(difference(document_json(as_a_peer_applies(r.before, r.records)), document_json(r.after)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, StudioRecords, ::testing::Range<std::size_t>(0, every_call().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return every_call()[info.param].command + "_" + std::to_string(info.param);
                         });

// A command that waits for a silent engine after its change, and a second one made while it
// waits: once both answered, the records shared, applied in their order to the document from
// before, give this client's document. The setting toggled twice ends as the second call left
// it everywhere; a switch whose new source another call removed meanwhile still reaches the
// peers, before the removal.
TEST(StudioRecords, ChangesMadeWhileACommandWaitsLeaveTheCopiesTheSame) {
  struct Row {
    const char* what;
    Engine engine;         // kept silent while the second call is made
    const char* waits_on;  // the trace note of the message the first call waits for
    const char* first;
    const char* first_body;
    // The second call, given the document once the first made its change.
    std::function<std::pair<std::string, std::string>(const sl::StudioState&)> second;
    std::function<bool(const sl::StudioState&)> second_done;
  };
  const Row rows[] = {
      {"names toggled twice", Engine::Media, "media:", "set_display_names", R"({"displayNames":true})",
       [](const sl::StudioState&) { return std::pair<std::string, std::string>("set_display_names", R"({"displayNames":false})"); },
       [](const sl::StudioState& d) { return !d.settings.display_names; }},
      {"headlines toggled twice", Engine::Media, "media:", "set_display_name_headlines",
       R"({"displayNameHeadlines":true})",
       [](const sl::StudioState&) {
         return std::pair<std::string, std::string>("set_display_name_headlines", R"({"displayNameHeadlines":false})");
       },
       [](const sl::StudioState& d) { return !d.settings.display_name_headlines; }},
      {"a theme overtaken", Engine::Media, "media:", "set_theme",
       R"({"theme":{"primaryColor":[0.5,0.25,1],"variant":"bubble","fontName":"Inter","border":{"enabled":true,"width":4,"color":[1,1,1]},"cornerRadius":12,"applyToMedia":true}})",
       [](const sl::StudioState&) {
         return std::pair<std::string, std::string>(
             "set_theme",
             R"({"theme":{"primaryColor":[1,0,0],"variant":"bubble","fontName":"Inter","border":{"enabled":false,"width":0,"color":[1,1,1]},"cornerRadius":2,"applyToMedia":true}})");
       },
       [](const sl::StudioState& d) { return d.settings.theme.corner_radius == 2u; }},
      {"the switched-to source removed", Engine::Media, "media:", "switch_node_camera",
       R"({"nodeId":"cam_n","device":{"deviceName":"Cam A","videoConstraints":{"width":640,"height":480,"framerate":1}},"allScenes":false})",
       [](const sl::StudioState& d) {
         return std::pair<std::string, std::string>("remove_source",
                                                    R"({"id":")" + d.graph.get_node("cam_n")->source_id + R"("})");
       },
       [](const sl::StudioState& d) { return d.graph.get_node("cam_n") == nullptr; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HarnessOptions options = studio_with_everything();
    // The camera shown twice: switching one of its nodes makes a source of its own for it.
    options.document.graph.insert_node(
        sl::Node{"cam_2", "k", "Cam", true, 0x100000u, "cam", "second", sl::GraphicsNodeData{}});
    // Names on: every call above has captions to build or take down.
    options.document.settings.display_names = true;
    StudioHarness h(dispatched(std::move(options)));
    serve_devices(h, devices());
    h.on_compositor(measure_and_upload);
    Records records(h);
    (void)records.since_last();
    const sl::StudioState before = h.document();
    h.context()->engine_deadline = 60s;
    h.script(row.engine, Answer::Keep);

    auto first = h.invoke_async(row.first, *platform::json::Value::parse(row.first_body));
    ASSERT_TRUE(h.wait_traced(row.waits_on)) << "the first call awaits no " << row.waits_on;
    const auto [name, body] = row.second(h.document());
    auto second = h.invoke_async(name, *platform::json::Value::parse(body));
    const bool second_made = platform::shell::testing::wait_until([&] { return row.second_done(h.document()); });
    h.release_kept(row.engine);
    ASSERT_TRUE(second_made);
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    const Reply first_reply = first.get();
    const Reply second_reply = second.get();
    EXPECT_TRUE(first_reply.ok) << first_reply.value.dump();
    EXPECT_TRUE(second_reply.ok) << second_reply.value.dump();
    const auto shared = records.since_last();
    const sl::StudioState after = h.document();
    EXPECT_TRUE(row.second_done(after)) << "the second call's change stands";
    EXPECT_EQ(difference(document_json(as_a_peer_applies(before, shared)), document_json(after)), "");
  }
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
