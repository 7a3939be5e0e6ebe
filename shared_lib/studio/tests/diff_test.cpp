// Change sets: constructors, merge and the devices-of-clients collection.
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace {

using namespace studio_test;

IdSet ids(std::initializer_list<const char*> list) {
  IdSet out;
  for (const char* id : list) out.insert(id);
  return out;
}

TEST(ChangeSet, UpdatedManyHoldsEachIdOnce) {
  ChangeSet set = ChangeSet::updated_many({"a", "b", "a"});
  EXPECT_EQ(set.updated, ids({"a", "b"}));
  EXPECT_TRUE(set.added.empty() && set.removed.empty());
  EXPECT_EQ(ChangeSet::updated_one("x").updated, ids({"x"}));
}

TEST(StudioDiff, MergeIsASetUnionPerSetAndOrsTheSettingsFlag) {
  StudioDiff a = StudioDiff::node_updated("n");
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
  ChangeSet clients;
  clients.added.insert("new");
  clients.updated.insert("changed");
  clients.removed.insert("gone");

  IdSet target;
  ChangeSet::change_of_devices_client(clients, camera("a", 1, 1, "new"), target);
  ChangeSet::change_of_devices_client(clients, camera("b", 1, 1, "changed"), target);
  ChangeSet::change_of_devices_client(clients, camera("c", 1, 1, "gone"), target);
  ChangeSet::change_of_devices_client(clients, screen("d"), target);
  BrowserSource browser_record;
  browser_record.id = "e";
  browser_record.client_id = "new";
  Source browser{browser_record};
  ChangeSet::change_of_devices_client(clients, browser, target);
  EXPECT_EQ(target, ids({"a", "b"}));
}

}  // namespace
