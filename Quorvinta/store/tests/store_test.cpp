// The stores on real files in a display-less shell's data directory: the records' reading
// rules, the session's sealing, signing out, one object per file, the fall-back to memory and
// the client identifiers.
#include "Quorvinta/records/replies.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "Quorvinta/store/store.hpp"
#include "runs.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/store.hpp"
#include "platform/shell/testing/test_context.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED  // the test replaces the random generator's method
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace Quorvinta::store {
namespace {

namespace json = platform::json;
using platform::shell::testing::RunningShell;
using testing::file_text;
using testing::Home;
using testing::ProgramRun;
using testing::write_file;

// Log lines written while it lives.
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<Sink>()) { platform::log::add_sink(sink_); }
  ~LogLines() { platform::log::remove_sink(sink_); }
  int count(std::string_view text) const {
    std::lock_guard lock(sink_->guard);
    int n = 0;
    for (const auto& line : sink_->lines) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex guard;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(guard);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

std::shared_ptr<const SessionCipher> cipher_of(unsigned char fill) {
  SessionKey key{};
  key.fill(fill);
  return std::make_shared<SessionCipher>(key);
}

TEST(Digest, Base62OfSha256) {
  struct Case {
    const char* text;
    const char* digest;
  };
  for (const auto& c : {Case{"abc", "SnEufWLToa0iU7u41iNaKM6L"}, Case{"key489", "abVOjNy8lrjqCjAnukf4Oo8m"},
                        Case{"key9751", "aabn0Cn6wZHFvEBaJUf42Kds"}}) {
    EXPECT_EQ(Quorvinta::records::sha256_base62(c.text), c.digest) << c.text;
  }
}

// A record of a store as the tables below drive it: read through its reader and written
// through its writer, each under the store's lock, as the program does.
struct Record {
  const char* name;
  std::string_view store;  // its file is "<store>.json"
  std::string_view key;
  StorePtr (*open)(platform::shell::Shell&);
  // What the run reads of it: the record in its stored form, or the accessor's value.
  std::string (*read)(SharedStore&);
  // Writes a value of the run's own.
  void (*write)(SharedStore&);
  std::string fresh;    // read with no record (or one set aside or kept as stored)
  std::string written;  // read after `write`
  std::string file() const { return std::string(store) + ".json"; }
};

template <class Read>
std::string read_locked(SharedStore& store, Read read) {
  auto locked = lock_store(store);
  if (!locked) return "lock failed";
  auto record = read(**locked);
  if (!record) return "failed: " + record.error().to_string();
  return Quorvinta::records::to_stored_value(*record).dump();
}

const Record kSettings{
    "settings", kAppSettings, kRecordKey, open_app_settings_store,
    [](SharedStore& s) { return read_locked(s, read_app_settings); },
    [](SharedStore& s) {
      auto locked = lock_store(s);
      ASSERT_TRUE(locked);
      ASSERT_TRUE(write_app_settings(**locked, ThemeMode::Light));
    },
    R"({"themeMode":"dark","version":"V1"})", R"({"themeMode":"light","version":"V1"})"};
const Record kLocalSources{
    "local sources", kAppSettings, kLocalSourcesKey, open_app_settings_store,
    [](SharedStore& s) { return local_file_path(s, "stream-1").value_or("none"); },
    [](SharedStore& s) { ASSERT_TRUE(set_local_file_path(s, "stream-1", "/home/someone/clip.mp4")); },
    "none", "/home/someone/clip.mp4"};
const Record kAudioEngine{
    "audio engine settings", kAudioEngineSettings, kRecordKey, open_audio_engine_settings_store,
    [](SharedStore& s) { return read_locked(s, read_audio_engine_settings); },
    [](SharedStore& s) {
      auto locked = lock_store(s);
      ASSERT_TRUE(locked);
      ASSERT_TRUE(write_audio_engine_settings(**locked, AudioEngineSettingsV1{{"a"}}));
    },
    R"({"monitoredSourceIds":[],"version":"V1"})", R"({"monitoredSourceIds":["a"],"version":"V1"})"};

// The key a test writes beside a store's record when the store has no other record.
constexpr std::string_view kOtherKey = "other";

// What a stored "versioned" value reads as, and what the store holds afterwards. The store's
// other key survives every case: a record that does not read is set aside, never cleared with
// its neighbours.
TEST(Records, ReadingRules) {
  struct Case {
    const Record* record;
    const char* name;
    std::optional<std::string> stored;  // none: no record
    std::string read;
    std::string after;  // the stored value afterwards
    bool set_aside;     // the stored value is kept in "<store>.json.corrupt"
    int non_fatal_warnings;
  };
  const std::string dark = kSettings.fresh;
  const std::string light = kSettings.written;
  const std::string no_ids = kAudioEngine.fresh;
  const std::string x = R"({"monitoredSourceIds":["x"],"version":"V1"})";
  const std::vector<Case> cases = {
      {&kSettings, "empty", std::nullopt, dark, dark, false, 0},
      {&kSettings, "tagged", light, light, light, false, 0},
      {&kSettings, "bare", R"({"themeMode":"light"})", light, R"({"themeMode":"light"})", false, 1},
      // The mode by its variant's index, as earlier writers stored it: 0 is light.
      {&kSettings, "index", R"({"themeMode":0,"version":"V1"})", light, R"({"themeMode":0,"version":"V1"})", false, 0},
      {&kSettings, "not an object", "42", dark, dark, true, 0},
      {&kSettings, "unknown mode", R"({"version":"V1","themeMode":"blue"})", dark, dark, true, 0},
      {&kAudioEngine, "empty", std::nullopt, no_ids, no_ids, false, 0},
      {&kAudioEngine, "tagged", x, x, x, false, 0},
      {&kAudioEngine, "bare", R"({"monitoredSourceIds":["x"]})", x, R"({"monitoredSourceIds":["x"]})", false, 1},
      {&kAudioEngine, "tagged array", R"(["V1",["x"]])", x, R"(["V1",["x"]])", false, 0},
      {&kAudioEngine, "not an object", "42", no_ids, no_ids, true, 0},
      {&kAudioEngine, "ids not a list", R"({"monitoredSourceIds":"x","version":"V1"})", no_ids, no_ids, true, 0},
      {&kAudioEngine, "an id not text", R"({"monitoredSourceIds":["x",7],"version":"V1"})", no_ids, no_ids, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record->name) + ": " + c.name);
    RunningShell rs;
    auto store = c.record->open(rs.shell());
    auto& handle = store->handle;
    if (c.stored) handle.backend->set("versioned", *json::Value::parse(*c.stored));
    handle.backend->set("other", json::Value("kept"));
    LogLines logs;
    EXPECT_EQ(c.record->read(*store), c.read);
    EXPECT_EQ(handle.backend->get("versioned")->dump(), c.after);
    EXPECT_EQ(handle.backend->get("other")->dump(), R"("kept")");
    EXPECT_EQ(logs.count("Non-fatal: " + std::string(c.record->store) + " failed to deserialize: "),
              c.non_fatal_warnings);
    const auto aside = rs.shell().dirs().data / (c.record->file() + ".corrupt");
    ASSERT_EQ(std::filesystem::exists(aside), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(logs.count(c.record->file() + ".corrupt"), 1);
      EXPECT_EQ(json::Value::parse(file_text(aside))->find("versioned")->dump(), json::Value::parse(*c.stored)->dump());
    }
  }
}

// A newer program's record of any key is kept in the file as it is through the run and the
// next; the run reads its own writes of it, and the record beside it goes to the file as usual.
TEST(Records, ANewerRecordIsKeptAndItsNeighbourStillReachesTheFile) {
  struct Case {
    const Record* newer_record;
    const Record* neighbour;  // none: the test's own key beside it
    std::string newer;
  };
  const std::vector<Case> cases = {
      {&kSettings, &kLocalSources, R"({"themeMode":"sepia","version":"V2"})"},
      {&kLocalSources, &kSettings, R"({"captures":{"cam":"x"},"version":"V9"})"},
      {&kAudioEngine, nullptr, R"({"monitoredSourceIds":["x"],"version":"V2"})"},
  };
  for (const auto& c : cases) {
    const Record& record = *c.newer_record;
    SCOPED_TRACE(record.name);
    Home home;
    json::Value file = json::Value::object();
    file[record.key] = *json::Value::parse(c.newer);
    if (!c.neighbour) file[kOtherKey] = json::Value("kept");
    write_file(home.data(record.file()), file.dump());
    {
      ProgramRun run(home);
      LogLines logs;
      auto store = record.open(run.shell());
      EXPECT_EQ(record.read(*store), record.fresh);
      if (c.neighbour) {
        EXPECT_EQ(c.neighbour->read(*store), c.neighbour->fresh);
      }
      record.write(*store);
      if (c.neighbour) c.neighbour->write(*store);
      EXPECT_EQ(record.read(*store), record.written);
      if (c.neighbour) {
        EXPECT_EQ(c.neighbour->read(*store), c.neighbour->written);
      }
      EXPECT_EQ(logs.count("the stored record is kept as it is"), 1);
    }
    auto stored = json::Value::parse(file_text(home.data(record.file())));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find(record.key)->dump(), json::Value::parse(c.newer)->dump());
    if (c.neighbour) {
      ASSERT_NE(stored->find(c.neighbour->key), nullptr);
    } else {
      ASSERT_NE(stored->find(kOtherKey), nullptr);
      EXPECT_EQ(stored->find(kOtherKey)->dump(), R"("kept")");
    }
    EXPECT_FALSE(std::filesystem::exists(home.data(record.file() + ".corrupt")));

    // The next run of this program: the newer record still kept, the neighbour's write there.
    ProgramRun next(home);
    auto store = record.open(next.shell());
    EXPECT_EQ(record.read(*store), record.fresh);
    if (c.neighbour) {
      EXPECT_EQ(c.neighbour->read(*store), c.neighbour->written);
    }
    next.end();
    EXPECT_EQ(json::Value::parse(file_text(home.data(record.file())))->find(record.key)->dump(),
              json::Value::parse(c.newer)->dump());
  }
}

// Records that do not read, one run after another: each is set aside to a name of its own, the
// first set-aside never replaced by the second, and the record beside it survives both.
TEST(Records, ASecondSetAsideNeverReplacesTheFirst) {
  struct Case {
    const Record* record;
    std::string first;
    std::string second;
    const Record* neighbour;  // none: the test's own key beside it
    std::string neighbour_stored;
    std::string neighbour_read;
  };
  const std::vector<Case> cases = {
      {&kSettings, R"({"themeMode":"blue","version":"V1"})", R"({"themeMode":7,"version":"V1"})", &kLocalSources,
       R"({"filePaths":{"stream-1":"/a/b.mp4"},"pageUrls":{},"version":"V1"})", "/a/b.mp4"},
      {&kLocalSources, R"({"pageUrls":{"page":7},"version":"V1"})", R"("text")", &kSettings,
       kSettings.written, kSettings.written},
      {&kAudioEngine, R"({"monitoredSourceIds":"x","version":"V1"})", "7", nullptr, R"("kept")", ""},
  };
  for (const auto& c : cases) {
    const Record& record = *c.record;
    SCOPED_TRACE(record.name);
    const std::string_view neighbour_key = c.neighbour ? c.neighbour->key : kOtherKey;
    Home home;
    for (const std::string* unreadable : {&c.first, &c.second}) {
      auto file = json::Value::parse(file_text(home.data(record.file())));
      json::Value written = file && file->is_object() ? *file : json::Value::object();
      written[record.key] = *json::Value::parse(*unreadable);
      if (unreadable == &c.first) written[neighbour_key] = *json::Value::parse(c.neighbour_stored);
      write_file(home.data(record.file()), written.dump());
      ProgramRun run(home);
      auto store = record.open(run.shell());
      // Both read, the unreadable one first.
      EXPECT_EQ(record.read(*store), record.fresh);
      if (c.neighbour) {
        EXPECT_EQ(c.neighbour->read(*store), c.neighbour_read);
      }
    }
    const auto first = json::Value::parse(file_text(home.data(record.file() + ".corrupt")));
    const auto second = json::Value::parse(file_text(home.data(record.file() + ".corrupt.1")));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->find(record.key)->dump(), json::Value::parse(c.first)->dump());
    EXPECT_EQ(second->find(record.key)->dump(), json::Value::parse(c.second)->dump());
    EXPECT_FALSE(std::filesystem::exists(home.data(record.file() + ".corrupt.2")));
    auto stored = json::Value::parse(file_text(home.data(record.file())));
    EXPECT_EQ(stored->find(neighbour_key)->dump(), json::Value::parse(c.neighbour_stored)->dump());
    // A versioned record's fresh one in its place.
    if (record.key == kRecordKey) {
      EXPECT_EQ(stored->find(record.key)->dump(), record.fresh);
    }
  }
}

TEST(Session, SealedOnDiskAndReadPlain) {
  Home home;
  const auto path = home.data("session.json");
  std::string private_key;
  {
    ProgramRun run(home);
    auto store = open_session_store(run.shell(), cipher_of(7));
    auto first = get_session(*store);
    ASSERT_TRUE(first);
    private_key = first->client_id_private_key;
    EXPECT_EQ(private_key.size(), 32u);
    ASSERT_TRUE(set_auth_token(*store, "secret-token-1"));
    EXPECT_EQ(*require_auth_token(*store), "secret-token-1");
  }

  const std::string on_disk = file_text(path);
  EXPECT_EQ(on_disk.find("secret-token-1"), std::string::npos) << on_disk;
  EXPECT_EQ(on_disk.find(private_key), std::string::npos) << on_disk;
  EXPECT_NE(on_disk.find(std::string(kSealedPrefix)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The same user's key opens it again.
  ProgramRun next(home);
  auto again = open_session_store(next.shell(), cipher_of(7));
  EXPECT_EQ(get_session(*again)->client_id_private_key, private_key);
  EXPECT_EQ(*require_auth_token(*again), "secret-token-1");
}

// Runs of the program on one data directory, each opening the session store anew.
// 1: signed in under key 7. 2: the keyring lost it and a new key (9) was made: one warning, the
// old record kept beside the store, a fresh one under key 9 in its place, and a sign-in. 3: key 9
// again: the sign-in of run 2 is there, without a word. Without any key the record stays as it is.
TEST(Session, AKeyThatIsGoneSetsTheRecordAsideOnceAndLaterSignInsPersist) {
  Home home;
  const auto path = home.data("session.json");
  const auto aside = home.data("session.json.corrupt");
  const std::string does_not_open = "a protected value does not open with this user's key";

  json::Value first_record;
  {
    ProgramRun first_run(home);
    auto store = open_session_store(first_run.shell(), cipher_of(7));
    store->handle.backend->set("other", json::Value("kept"));
    ASSERT_TRUE(set_auth_token(*store, "token-of-run-1"));
    first_record = *store->handle.backend->get("versioned");
  }

  std::string second_key;
  {
    ProgramRun second_run(home);
    LogLines logs;
    auto store = open_session_store(second_run.shell(), cipher_of(9));
    auto fresh = get_session(*store);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->auth_token);
    second_key = fresh->client_id_private_key;
    ASSERT_TRUE(set_auth_token(*store, "token-of-run-2"));
    EXPECT_EQ(*require_auth_token(*store), "token-of-run-2");
    EXPECT_TRUE(store->handle.kept.empty());
    EXPECT_EQ(logs.count(does_not_open), 1);
    EXPECT_EQ(logs.count("session.json.corrupt"), 1);
  }
  auto kept = json::Value::parse(file_text(aside));
  ASSERT_TRUE(kept) << file_text(aside);
  EXPECT_EQ(kept->find("versioned")->dump(), first_record.dump());
  struct stat st {};
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string on_disk = file_text(path);
  EXPECT_EQ(on_disk.find("token-of-run-2"), std::string::npos) << on_disk;
  auto stored = json::Value::parse(on_disk);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("other")->dump(), R"("kept")");

  {
    ProgramRun third_run(home);
    LogLines logs;
    auto store = open_session_store(third_run.shell(), cipher_of(9));
    EXPECT_EQ(*require_auth_token(*store), "token-of-run-2");
    EXPECT_EQ(get_session(*store)->client_id_private_key, second_key);
    EXPECT_EQ(logs.count(does_not_open), 0);
  }

  // No key at all (no Secret Service this run): kept as it is, for a run that has the key; a
  // sign-in of this run stays in memory.
  {
    ProgramRun keyless_run(home);
    auto store = open_session_store(keyless_run.shell(), nullptr);
    ASSERT_TRUE(get_session(*store));
    EXPECT_TRUE(store->handle.kept.contains(kRecordKey));
    ASSERT_TRUE(set_auth_token(*store, "token-of-a-keyless-run"));
    EXPECT_EQ(*require_auth_token(*store), "token-of-a-keyless-run");
  }
  EXPECT_EQ(file_text(path), on_disk);
  EXPECT_EQ(file_text(aside), kept->dump());
}

// Each run under a key of its own: every run's record is set aside in turn, none replacing an
// earlier one.
TEST(Session, EachSetAsideKeepsARecordOfItsOwn) {
  Home home;
  std::vector<std::string> records;
  for (unsigned char key : {1, 2, 3}) {
    ProgramRun run(home);
    auto store = open_session_store(run.shell(), cipher_of(key));
    ASSERT_TRUE(set_auth_token(*store, "token-" + std::to_string(key)));
    records.push_back(store->handle.backend->get("versioned")->dump());
  }
  EXPECT_EQ(json::Value::parse(file_text(home.data("session.json.corrupt")))->find("versioned")->dump(), records[0]);
  EXPECT_EQ(json::Value::parse(file_text(home.data("session.json.corrupt.1")))->find("versioned")->dump(), records[1]);
  EXPECT_FALSE(std::filesystem::exists(home.data("session.json.corrupt.2")));
  EXPECT_EQ(json::Value::parse(file_text(home.data("session.json")))->find("versioned")->dump(), records[2]);
}

// The session store is never cleared (it holds the client's private key): a record of the
// right version that does not read is set aside, and the store's other keys stay.
TEST(Session, ARecordThatDoesNotReadIsSetAsideAndTheRestKept) {
  RunningShell rs;
  auto store = open_session_store(rs.shell(), cipher_of(3));
  auto& handle = store->handle;
  const std::string unreadable = R"({"version":"V1","clientIdPrivateKey":5})";
  handle.backend->set("versioned", *json::Value::parse(unreadable));
  handle.backend->set("other", json::Value("kept"));
  LogLines logs;
  auto read = read_session(handle);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->client_id_private_key.size(), 32u);
  EXPECT_EQ(handle.backend->get("other")->dump(), R"("kept")");
  EXPECT_TRUE(handle.kept.empty());
  EXPECT_EQ(read_session(handle)->client_id_private_key, read->client_id_private_key);
  EXPECT_EQ(logs.count("session.json.corrupt"), 1);
  auto kept = json::Value::parse(file_text(rs.shell().dirs().data / "session.json.corrupt"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->find("versioned")->dump(), json::Value::parse(unreadable)->dump());
}

TEST(Session, PlainValuesAreReadAndSealedAtTheNextWrite) {
  RunningShell rs;
  auto store = open_session_store(rs.shell(), cipher_of(3));
  auto& handle = store->handle;
  handle.backend->set("versioned", *json::Value::parse(
                                       R"({"version":"V1","clientIdPrivateKey":"plainkey","authToken":null})"));
  auto read = read_session(handle);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->client_id_private_key, "plainkey");
  EXPECT_FALSE(read->auth_token);
  ASSERT_TRUE(write_session(handle, *read));
  auto stored = handle.backend->get("versioned")->find("clientIdPrivateKey")->as_string();
  EXPECT_TRUE(is_sealed(stored));
  EXPECT_EQ(read_session(handle)->client_id_private_key, "plainkey");
}

// Signing out in a run of any keyring state, over a session file written by the test: the
// token, sealed or plain, is gone from every file of the data directory, and a later run with
// the key it was sealed under is signed out; the private key sealed under that key stays.
TEST(Session, SigningOutRemovesTheStoredTokenWhateverTheKeyring) {
  struct Case {
    const char* name;
    bool sealed;                                  // the file holds sealed values (under key 5)
    std::shared_ptr<const SessionCipher> cipher;  // this run's key
    bool private_key_kept;                        // the later run has the stored private key
  };
  const std::vector<Case> cases = {
      {"sealed, no keyring", true, nullptr, true},
      {"sealed, the key", true, cipher_of(5), true},
      {"sealed, the key is gone", true, cipher_of(6), false},
      {"plain, no keyring", false, nullptr, true},
      {"plain, a key", false, cipher_of(5), true},
  };
  const std::string token = "token-signed-in-before";
  const std::string private_key = "private-key-of-this-client";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    json::Value record = json::Value::object();
    record["version"] = json::Value("V1");
    record["clientIdPrivateKey"] = json::Value(c.sealed ? *cipher_of(5)->seal("clientIdPrivateKey", private_key) : private_key);
    const std::string stored_token = c.sealed ? *cipher_of(5)->seal("authToken", token) : token;
    record["authToken"] = json::Value(stored_token);
    json::Value file = json::Value::object();
    file["versioned"] = record;
    file["other"] = json::Value("kept");
    write_file(home.data("session.json"), file.dump());
    {
      ProgramRun run(home);
      auto store = open_session_store(run.shell(), c.cipher);
      ASSERT_TRUE(set_auth_token(*store, std::nullopt));
      EXPECT_FALSE(require_auth_token(*store));
    }
    for (const auto& entry : std::filesystem::directory_iterator(home.dirs.data)) {
      const std::string text = file_text(entry.path());
      EXPECT_EQ(text.find(stored_token), std::string::npos) << entry.path();
      EXPECT_EQ(text.find(token), std::string::npos) << entry.path();
    }
    EXPECT_EQ(json::Value::parse(file_text(home.data("session.json")))->find("other")->dump(), R"("kept")");

    ProgramRun later(home);
    auto store = open_session_store(later.shell(), cipher_of(5));
    auto missing = require_auth_token(*store);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("Missing auth token"), std::string::npos) << missing.error().to_string();
    EXPECT_EQ(get_session(*store)->client_id_private_key == private_key, c.private_key_kept);
  }
}

// A signing out in a run whose key opens none of the sealed records: the record the run found
// was set aside at its first read, beside an earlier run's set-aside copy and a whole file set
// aside because it was not JSON. The moment the sign-out returns, before any delayed save, no file
// of the data directory holds a token, sealed or plain: the session file is written and each
// set-aside record has lost its token there, its private key as it was; what was not JSON stays.
TEST(Session, SigningOutTakesTheTokenOutOfTheFileAndEverySetAsideCopyAtOnce) {
  Home home;
  auto sealed_record = [](unsigned char key, const std::string& token) {
    json::Value record = json::Value::object();
    record["version"] = json::Value("V1");
    record["clientIdPrivateKey"] = json::Value(*cipher_of(key)->seal("clientIdPrivateKey", "key-" + token));
    record["authToken"] = json::Value(*cipher_of(key)->seal("authToken", token));
    return record;
  };
  const json::Value earlier = sealed_record(4, "token-of-an-earlier-run");
  const json::Value current = sealed_record(5, "token-of-the-last-run");
  json::Value earlier_copy = json::Value::object();
  earlier_copy["versioned"] = earlier;
  write_file(home.data("session.json.corrupt"), earlier_copy.dump());
  const std::string not_json = "{not json";
  write_file(home.data("session.json.corrupt.1"), not_json);
  json::Value file = json::Value::object();
  file["versioned"] = current;
  file["other"] = json::Value("kept");
  write_file(home.data("session.json"), file.dump());
  const std::vector<std::string> stored_tokens = {earlier.find("authToken")->as_string(),
                                                  current.find("authToken")->as_string()};
  const std::vector<std::string> plain_tokens = {"token-of-an-earlier-run", "token-of-the-last-run",
                                                 "token-of-this-run"};

  ProgramRun run(home);
  auto store = open_session_store(run.shell(), cipher_of(6));
  ASSERT_TRUE(get_session(*store));  // sets the record aside, with its token
  ASSERT_TRUE(std::filesystem::exists(home.data("session.json.corrupt.2")));
  ASSERT_TRUE(set_auth_token(*store, "token-of-this-run"));
  ASSERT_TRUE(set_auth_token(*store, std::nullopt));

  for (const auto& entry : std::filesystem::directory_iterator(home.dirs.data)) {
    const std::string text = file_text(entry.path());
    for (const auto& token : stored_tokens) EXPECT_EQ(text.find(token), std::string::npos) << entry.path();
    for (const auto& token : plain_tokens) EXPECT_EQ(text.find(token), std::string::npos) << entry.path();
  }
  const auto on_disk = json::Value::parse(file_text(home.data("session.json")));
  ASSERT_TRUE(on_disk) << file_text(home.data("session.json"));
  const json::Value* record = on_disk->find("versioned");
  ASSERT_NE(record, nullptr) << on_disk->dump();
  const json::Value* token = record->find("authToken");
  EXPECT_TRUE(token == nullptr || token->is_null()) << on_disk->dump();
  ASSERT_NE(on_disk->find("other"), nullptr) << on_disk->dump();
  EXPECT_EQ(on_disk->find("other")->dump(), R"("kept")");
  struct Copy {
    const char* name;
    const json::Value& record;
  };
  for (const auto& copy : {Copy{"session.json.corrupt", earlier}, Copy{"session.json.corrupt.2", current}}) {
    SCOPED_TRACE(copy.name);
    const auto kept = json::Value::parse(file_text(home.data(copy.name)));
    ASSERT_TRUE(kept);
    const json::Value* aside = kept->find("versioned");
    ASSERT_TRUE(aside != nullptr && aside->find("authToken") != nullptr) << kept->dump();
    EXPECT_TRUE(aside->find("authToken")->is_null());
    EXPECT_EQ(aside->find("clientIdPrivateKey")->dump(), copy.record.find("clientIdPrivateKey")->dump());
    struct stat st {};
    ASSERT_EQ(::stat(home.data(copy.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
  EXPECT_EQ(file_text(home.data("session.json.corrupt.1")), not_json);
  EXPECT_FALSE(std::filesystem::exists(home.data("session.json.corrupt.tmp")));
}

TEST(Cipher, AValueOpensOnlyInItsFieldUnderItsKey) {
  auto cipher = cipher_of(1);
  const std::string sealed = *cipher->seal("authToken", "t0ken");
  EXPECT_EQ(cipher->open("authToken", sealed), "t0ken");
  EXPECT_FALSE(cipher->open("clientIdPrivateKey", sealed));
  EXPECT_FALSE(cipher_of(2)->open("authToken", sealed));
  EXPECT_FALSE(cipher->open("authToken", std::string(kSealedPrefix) + "not base64!"));
}

// While it lives, the process's random bytes fail, as a starved or broken generator does.
class FailingRandom {
 public:
  FailingRandom() : saved_(RAND_get_rand_method()) {
    method_.bytes = [](unsigned char*, int) { return 0; };
    method_.status = [] { return 0; };
    RAND_set_rand_method(&method_);
  }
  ~FailingRandom() { RAND_set_rand_method(saved_); }

 private:
  const RAND_METHOD* saved_;
  RAND_METHOD method_{};
};

// Without random bytes nothing is sealed: no value under a nonce that may repeat, and the
// store keeps the record it had.
TEST(Cipher, WithoutRandomBytesNothingIsSealedOrStored) {
  RunningShell rs;
  auto store = open_session_store(rs.shell(), cipher_of(4));
  ASSERT_TRUE(set_auth_token(*store, "before"));
  const std::string before = store->handle.backend->get("versioned")->dump();
  {
    FailingRandom failing;
    auto sealed = cipher_of(4)->seal("authToken", "t0ken");
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().to_string().find("cannot be sealed"), std::string::npos) << sealed.error().to_string();
    EXPECT_FALSE(set_auth_token(*store, "during"));
  }
  EXPECT_EQ(store->handle.backend->get("versioned")->dump(), before);
  EXPECT_EQ(*require_auth_token(*store), "before");
}

TEST(ClientKeys, TheClientIdFollowsTheStoredKeyAndTheSessionIdChangesEachStart) {
  RunningShell rs;
  auto store = open_session_store(rs.shell(), nullptr);
  auto first = load_or_create_client_keys(*store);
  auto second = load_or_create_client_keys(*store);
  EXPECT_EQ(first.client_id, second.client_id);
  EXPECT_EQ(first.client_id, Quorvinta::records::sha256_base62(first.client_id_private_key));
  EXPECT_NE(first.client_session_id, second.client_session_id);
  EXPECT_EQ(second.client_session_id_salt.size(), 16u);
}

TEST(Open, AnUnusableDirectoryFallsBackToMemory) {
  platform::shell::testing::TempDir dir;
  // The data directory is a file: no store can be opened beneath it.
  std::ofstream(dir.path / "data") << "x";
  platform::runtime::Runtime runtime{{1, 1, "store-test"}};
  runtime.start();
  platform::shell::Shell::Options options;
  options.runtime = &runtime;
  options.display = false;
  const std::string assets = platform::shell::testing::test_assets();
  options.context = platform::shell::Context{platform::shell::testing::test_config(), assets};
  options.dirs = platform::shell::AppDirs{dir.path / "data", dir.path / "config", dir.path / "cache"};
  platform::shell::Shell shell(std::move(options));
  for (const Record* record : {&kSettings, &kAudioEngine}) {
    SCOPED_TRACE(record->name);
    LogLines logs;
    auto store = record->open(shell);
    EXPECT_EQ(logs.count("Falling back to memory store: "), 1);
    EXPECT_FALSE(store->handle.backend->persistent());
    EXPECT_EQ(record->read(*store), record->fresh);
    record->write(*store);
    EXPECT_EQ(record->read(*store), record->written);
  }
  runtime.stop();
}

TEST(Open, AFileThatIsNotJsonIsMovedAside) {
  for (const Record* record : {&kSettings, &kAudioEngine}) {
    SCOPED_TRACE(record->name);
    Home home;
    const auto path = home.data(record->file());
    for (const char* text : {"{not json", "[1,2]"}) {
      write_file(path, text);
      ProgramRun run(home);
      auto store = record->open(run.shell());
      EXPECT_EQ(record->read(*store), record->fresh);
    }
    EXPECT_EQ(file_text(home.data(record->file() + ".corrupt")), "{not json");
    EXPECT_EQ(file_text(home.data(record->file() + ".corrupt.1")), "[1,2]");
  }
}

// A store file whose text gives a key twice, at its top or within a record, holds no record to
// read: the run starts with the record's fresh value, never with either copy, and the file is
// moved aside as it was.
TEST(Open, AFileThatGivesAKeyTwiceIsMovedAside) {
  const struct {
    const Record* record;
    std::string text;
  } cases[] = {
      {&kSettings, R"({"versioned":{"themeMode":"light","version":"V1","themeMode":"light"}})"},
      {&kSettings,
       R"({"versioned":{"themeMode":"light","version":"V1"},"versioned":{"themeMode":"light","version":"V1"}})"},
      {&kLocalSources,
       R"({"localSources":{"filePaths":{"stream-1":"/a.mp4","stream-1":"/b.mp4"},"pageUrls":{},"version":"V1"}})"},
      {&kAudioEngine, R"({"versioned":{"monitoredSourceIds":["a"],"version":"V1","monitoredSourceIds":["b"]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Home home;
    write_file(home.data(c.record->file()), c.text);
    {
      ProgramRun run(home);
      auto store = c.record->open(run.shell());
      EXPECT_EQ(c.record->read(*store), c.record->fresh);
    }
    EXPECT_EQ(file_text(home.data(c.record->file() + ".corrupt")), c.text);
  }
}

// However many parts of the program open a store, from whichever thread, they share one object:
// one lock, one record of what is kept as stored, over the file.
TEST(Open, EveryOpeningOfAStoreGetsItsOneObject) {
  RunningShell rs;
  std::vector<StorePtr> settings(8);
  std::vector<StorePtr> sessions(8);
  std::vector<StorePtr> audio(8);
  {
    std::vector<std::jthread> openers;
    for (std::size_t i = 0; i < settings.size(); ++i) {
      openers.emplace_back([&, i] {
        settings[i] = open_app_settings_store(rs.shell());
        sessions[i] = open_session_store(rs.shell(), i % 2 == 0 ? cipher_of(1) : nullptr);
        audio[i] = open_audio_engine_settings_store(rs.shell());
      });
    }
  }
  EXPECT_EQ(std::set<StorePtr>(settings.begin(), settings.end()).size(), 1u);
  EXPECT_EQ(std::set<StorePtr>(sessions.begin(), sessions.end()).size(), 1u);
  EXPECT_EQ(std::set<StorePtr>(audio.begin(), audio.end()).size(), 1u);
  EXPECT_NE(settings[0], sessions[0]);
  EXPECT_NE(settings[0], audio[0]);

  // A newer record kept by one user is kept for every other: no opening overwrites it.
  const std::string newer = R"({"themeMode":"sepia","version":"V2"})";
  settings[0]->handle.backend->set("versioned", *json::Value::parse(newer));
  EXPECT_EQ(get_theme_mode(*settings[0]), ThemeMode::Dark);
  auto later = open_app_settings_store(rs.shell());
  {
    auto locked = lock_store(*later);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(write_app_settings(**locked, ThemeMode::Light));
  }
  EXPECT_EQ(get_theme_mode(*settings[3]), ThemeMode::Light);
  EXPECT_EQ(later->handle.backend->get("versioned")->dump(), json::Value::parse(newer)->dump());
}

TEST(SecretService, WithoutOneTheSessionIsStoredAsItIsWithOneWarning) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvinta-test-bus", 1);
  LogLines logs;
  auto lookup = load_or_create_session_key(std::chrono::seconds(5));
  EXPECT_EQ(lookup.source, KeySource::Unavailable);
  EXPECT_FALSE(lookup.cipher);
  EXPECT_EQ(logs.count("No Secret Service"), 1);
}

}  // namespace
}  // namespace Quorvinta::store
