// Change sets: constructors, merge and the devices-of-clients collection.
#include "fixtures.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace studio_test;

// Turns literal ids into a whole IdSet, so an expectation fails on an extra id as well as on a
// missing one.
IdSet ids(std::initializer_list<const char*> list) {
  IdSet out;
  for (const char* id : list) out.insert(id);
  return out;
}

TEST(ChangeSet, UpdatedManyHoldsEachIdOnce) {
  // "a" is passed twice on purpose: three inputs must come out as the two-element set.
  ChangeSet set = ChangeSet::updated_many({"a", "b", "a"});
  EXPECT_EQ(set.updated, ids({"a", "b"}));
  EXPECT_TRUE(set.added.empty() && set.removed.empty());
  EXPECT_EQ(ChangeSet::updated_one("x").updated, ids({"x"}));
}

TEST(StudioDiff, MergeIsASetUnionPerSetAndOrsTheSettingsFlag) {
  StudioDiff a = StudioDiff::node_updated("n");
  // The same source id sits in the added set here and in the removed set of b, so the merge has to
  // leave it in both.
  a.sources.added.insert("s");
  StudioDiff b = StudioDiff::node_updated("n");
  b.sources.removed.insert("s");
  b.clients.updated.insert("c");
  b.settings_changed = true;

  a.merge(std::move(b));
  EXPECT_EQ(a.nodes.updated, ids({"n"}));
  EXPECT_EQ(a.sources.added, ids({"s"}));
  EXPECT_EQ(a.sources.removed, ids({"s"}));  // not reconciled
  EXPECT_EQ(a.clients.updated, ids({"c"}));
  EXPECT_TRUE(a.settings_changed);

  // The other direction of the flag: it is already set on the receiver, and the false in d must
  // not clear it. With the case above, this tells an or from a plain assignment.
  StudioDiff c;
  c.settings_changed = true;
  StudioDiff d;
  c.merge(std::move(d));
  EXPECT_TRUE(c.settings_changed);

  StudioDiff e = StudioDiff::source_updated("s");
  EXPECT_EQ(e.sources.updated, ids({"s"}));
  EXPECT_FALSE(e.settings_changed);
}

TEST(ChangeSet, ChangeOfDevicesClientCollectsCamerasOfAddedOrUpdatedClients) {
  // One client in each of the three sets, so each camera below tests one of them.
  ChangeSet clients;
  clients.added.insert("new");
  clients.updated.insert("changed");
  clients.removed.insert("gone");

  // The calls share one target and add to it, so a single comparison at the end covers all five.
  IdSet target;
  ChangeSet::change_of_devices_client(clients, camera("a", 1, 1, "new"), target);
  ChangeSet::change_of_devices_client(clients, camera("b", 1, 1, "changed"), target);
  ChangeSet::change_of_devices_client(clients, camera("c", 1, 1, "gone"), target);
  // A source that is not a camera adds nothing. The browser record below carries the client id
  // "new", which would qualify, so only its kind can keep "e" out.
  ChangeSet::change_of_devices_client(clients, screen("d"), target);
  BrowserSource browser_record;
  browser_record.id = "e";
  browser_record.client_id = "new";
  Source browser{browser_record};
  ChangeSet::change_of_devices_client(clients, browser, target);
  EXPECT_EQ(target, ids({"a", "b"}));
}

// A local document and a copy of it as the collaboration service holds it.
struct DiffPair {
  StudioState local = StudioState::new_default();
  StudioState copy;
  DiffPair() {
    add(local.graph, camera("cam"));
    add(local.graph, screen("scr"));
    add(local.graph, node("cam_n", "cam", local.settings.active_scene_id, 10));
    local.clients.emplace("c1", client("c1", "One"));
    // Copied last, so both sides start equal, keys included, and a case's change is then the only
    // difference.
    copy = local;
  }
};

TEST(StudioStateDiff, ComparesStaticEntriesByIdAndKey) {
  // A case alters a fresh pair and names the diff that local.diff(copy) must give.
  struct Case {
    const char* name;
    std::function<void(DiffPair&)> change;
    StudioDiff expected;
  };
  // The diff reads from local to copy: an id found only in the copy counts as added, one found
  // only in local as removed.
  StudioDiff source_added;
  source_added.sources.added = ids({"new"});
  StudioDiff source_removed;
  source_removed.sources.removed = ids({"scr"});
  StudioDiff node_updated = StudioDiff::node_updated("cam_n");
  StudioDiff client_changes;
  client_changes.clients.added = ids({"c2"});
  client_changes.clients.updated = ids({"c1"});
  StudioDiff settings;
  settings.settings_changed = true;
  const std::vector<Case> cases{
      {"identical", [](DiffPair&) {}, StudioDiff{}},
      {"same key, other content",
       [](DiffPair& p) {
         // Entries present on both sides are told apart by key alone. Name, sort order and display
         // name differ here while the keys stay, so the diff is empty.
         p.copy.graph.sources.at("cam").set_name("Renamed");
         p.copy.graph.nodes.at("cam_n").sort_order = 99;
         p.copy.clients.at("c1").display_name = "Renamed";
       },
       StudioDiff{}},
      {"source added", [](DiffPair& p) { add(p.copy.graph, camera("new")); }, source_added},
      {"source removed", [](DiffPair& p) { p.copy.graph.sources.erase("scr"); }, source_removed},
      {"node key changed", [](DiffPair& p) { p.copy.graph.nodes.at("cam_n").key = "k2"; }, node_updated},
      {"clients",
       [](DiffPair& p) {
         p.copy.clients.at("c1").key = "k2";
         p.copy.clients.emplace("c2", client("c2", "Two"));
       },
       client_changes},
      {"dynamic entries are not compared",
       [](DiffPair& p) {
         // The source is first added to the static map, then moved to the dynamic one. The erase
         // must follow the move, because it destroys the entry being moved from; it leaves the
         // static maps equal again.
         add(p.local.graph, camera("only_local"));
         p.local.graph.dynamic_sources.emplace("only_local", std::move(p.local.graph.sources.at("only_local")));
         p.local.graph.sources.erase("only_local");
         p.copy.graph.dynamic_sources.emplace("only_copy", camera("only_copy"));
         p.local.graph.dynamic_nodes.emplace("dn", node("dn", "only_local", "cam", 1));
       },
       StudioDiff{}},
      {"a theme colour", [](DiffPair& p) { p.copy.settings.theme.primary_color[0] += 0.5f; }, settings},
      {"the scene transition",
       [](DiffPair& p) { p.copy.settings.scene_transition = SceneTransition::Cut; }, settings},
      {"a layout setting", [](DiffPair& p) { p.copy.settings.layouts.emplace_back(); }, settings},
  };
  for (const auto& c : cases) {
    // A new pair for each case, so changes do not pile up from one case to the next.
    DiffPair pair;
    c.change(pair);
    EXPECT_EQ(pair.local.diff(pair.copy), c.expected) << c.name;
  }
}

TEST(StudioStateDiff, LogsTheCountsAndTheSettingsFlag) {
  platform::log::ScopedFilter filter("shared_lib::studio=debug");
  platform::log::ScopedCapture capture;
  DiffPair pair;
  // One source added, one removed and one node key changed give a different count line for sources
  // and for nodes.
  add(pair.copy.graph, camera("new"));
  pair.copy.graph.sources.erase("scr");
  pair.copy.graph.nodes.at("cam_n").key = "k2";
  (void)pair.local.diff(pair.copy);
  (void)pair.local.diff(pair.local);
  // Each diff logs four messages in a fixed order: sources, nodes, clients, settings. The second
  // call compares the document with itself and still logs its zeros, which makes eight in all.
  EXPECT_EQ(messages(capture, "shared_lib::studio"),
            (std::vector<std::string>{"Sources diff: added: 1, updated: 0, removed: 1",
                                      "Nodes diff: added: 0, updated: 1, removed: 0",
                                      "Clients diff: added: 0, updated: 0, removed: 0", "Settings changed: false",
                                      "Sources diff: added: 0, updated: 0, removed: 0",
                                      "Nodes diff: added: 0, updated: 0, removed: 0",
                                      "Clients diff: added: 0, updated: 0, removed: 0", "Settings changed: false"}));
}

}  // namespace
