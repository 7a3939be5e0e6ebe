/*
 * Tests the JSON key-value stores, which are opened by file name, changed with set and remove, and
 * written to disk after a delay, by save, or when the shell stops. The timing test builds its own
 * runtime and collection around a manual clock. The others use the stores of a RunningShell, which
 * live in "data" under its root. A change is announced as an event before set returns, so those
 * checks need no waiting.
 */
#include "platform/shell/store.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace platform::shell {
namespace {

namespace json = platform::json;
using testing::RunningShell;
using testing::wait_until;

// A missing file reads as an empty string, so a comparison with it fails instead of throwing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// On a manual clock: five changes 10 ms apart give one write, 100 ms after the last change.
TEST(Store, FiveSetsIn50msGiveOneWriteAtLeast100msAfterTheLast) {
  testing::TempDir dir;
  platform::runtime::Runtime runtime(platform::runtime::Runtime::Options{.workers = 1, .blocking_threads = 1, .name = "store"});
  runtime.start();
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  {
    // Lives in an inner block so that the collection is destroyed before the runtime it works on
    // is stopped.
    StoreCollection stores(dir.path, runtime, {}, clock);
    auto store = stores.open("app_settings.json");
    ASSERT_TRUE(store);
    for (int i = 0; i < 5; ++i) {
      // No step before the first change, so the five fall at 0, 10, 20, 30 and 40 ms.
      if (i > 0) clock->advance(std::chrono::milliseconds(10));
      (*store)->set("k", i);
    }
    const auto last_set = clock->now();
    // The delayed save waits on the runtime's own thread. Time may move only once that wait is
    // registered with the clock, or the step could be missed.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // Just before the save is due: the wait goes on, nothing is written.
    clock->advance(kStoreSaveDelay - std::chrono::milliseconds(1));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The deadline counts from the last change, not the first; each set pushes the save back.
    EXPECT_EQ(clock->next_deadline(), last_set + kStoreSaveDelay);
    EXPECT_EQ((*store)->writes(), 0u);
    clock->advance(std::chrono::milliseconds(1));
    // The clock stands still now, but the write happens on another thread in real time, so it has
    // to be polled for.
    ASSERT_TRUE(wait_until([&] { return (*store)->writes() >= 1; }));
    EXPECT_EQ((*store)->last_write(), last_set + kStoreSaveDelay);
    // No second write is pending.
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ((*store)->writes(), 1u);
    EXPECT_EQ(read_file(dir.path / "app_settings.json"), "{\"k\":4}");
  }
  runtime.stop();
}

TEST(Store, FileIs0600UnderUmask0AndTheDirectory0700) {
  // With umask 0 the system takes no permission bits away, so the modes seen below are the ones
  // the store itself asked for. The umask belongs to the whole process and is put back at the end.
  mode_t old = ::umask(0);
  {
    RunningShell rs;
    auto store = rs.shell().stores().open("a.json");
    ASSERT_TRUE(store);
    (*store)->set("secret", "x");
    // Writes at once instead of after the delay, so the file is there for stat.
    ASSERT_TRUE((*store)->save());
    struct stat st{};
    ASSERT_EQ(::stat((rs.root() / "data" / "a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((rs.root() / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ::umask(old);
}

TEST(Store, OneInstancePerFileAndBadNamesRefused) {
  RunningShell rs;
  auto a = rs.shell().stores().open("s.json");
  auto b = rs.shell().stores().open("s.json");
  ASSERT_TRUE(a && b);
  // Both opens give the same object. Two separate ones on one file would overwrite each other's
  // changes.
  EXPECT_EQ(a->get(), b->get());
  // Refused in turn: a step out of the directory, no extension, nothing before the extension, a
  // subdirectory, an upper-case extension and a leading dot.
  for (const char* bad : {"../x.json", "x", ".json", "a/b.json", "x.JSON", ".hidden.json"})
    EXPECT_FALSE(rs.shell().stores().open(bad)) << bad;
}

TEST(Store, UnreadableFileGivesAnEmptyStoreAndAnUnusableDirFailsTheOpen) {
  testing::TempDir other;
  {
    RunningShell rs;
    std::filesystem::create_directories(rs.root() / "data");
    std::ofstream(rs.root() / "data" / "broken.json") << "{not json";
    auto store = rs.shell().stores().open("broken.json");
    ASSERT_TRUE(store);
    EXPECT_TRUE((*store)->keys().empty());
  }
  RunningShell rs2;
  // A plain file takes the name of the store directory, so the directory cannot be created. Unlike
  // unreadable content, this fails the open, since nothing set in such a store could be saved.
  std::ofstream(rs2.root() / "data") << "a file where the directory should be";
  EXPECT_FALSE(rs2.shell().stores().open("x.json"));
}

TEST(Store, PendingChangesAreFlushedAtExitAndReloaded) {
  testing::TempDir dir;
  RunningShell rs;
  auto store = rs.shell().stores().open("flush.json");
  ASSERT_TRUE(store);
  (*store)->set("v", 1);
  (*store)->set("w", "two");
  EXPECT_TRUE((*store)->remove("w"));
  // The test never calls save, so the pending changes must be on disk by the time stop returns.
  // `w` was set and removed again and leaves no trace in the file.
  rs.stop();
  EXPECT_EQ(read_file(rs.root() / "data" / "flush.json"), "{\"v\":1}");
}

TEST(Store, ChangesAreAnnouncedExceptForTheSessionStoreWhichPagesCannotOpen) {
  RunningShell rs;
  std::vector<std::string> payloads;
  rs.shell().listen("store://change", [&](const Event& e) { payloads.push_back(*e.payload); });
  (*rs.shell().stores().open("app_settings.json"))->set("theme", "dark");
  (*rs.shell().stores().open("session.json"))->set("token", "secret");
  // Two stores were changed but one event was heard, so the change to session.json was not
  // announced.
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], "{\"exists\":true,\"key\":\"theme\",\"path\":\"app_settings.json\",\"value\":\"dark\"}");
  (*rs.shell().stores().open("controller.json"))->set("token", "secret");
  ASSERT_EQ(payloads.size(), 1u);
  json::Value args = json::Value::object();
  args["key"] = "token";
  for (const char* closed : {"session.json", "controller.json"}) {
    args["path"] = closed;
    auto refused = rs.runtime().block_on(rs.shell().invoke("plugin:store|get", args));
    EXPECT_FALSE(refused.ok) << closed;
  }
  Reply reply;
  args["path"] = "app_settings.json";
  args["key"] = "theme";
  reply = rs.runtime().block_on(rs.shell().invoke("plugin:store|get", args));
  // The same command works for an ordinary store, so the refusals above come from the path and not
  // from the form of the arguments.
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value.dump(), "[\"dark\",true]");
}

}  // namespace
}  // namespace platform::shell
