// The monitored-sources commands in-process: a real store in a temporary directory, a real
// engine whose monitor plays into its fallback sink (no sound server), test-tone sources.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Quorvinta/commands/audio_engine_settings.hpp"
#include "engine_support.hpp"
#include "platform/log/capture.hpp"
#include "platform/shell/store.hpp"

namespace Quorvinta::commands::audio_engine_settings {
namespace {

namespace records = Quorvinta::records;
namespace store = Quorvinta::store;
namespace ae = audio_engine;
using ae::testing::devices;
using ae::testing::document;
using ae::testing::node;
using ae::testing::scene;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::ErrorType;
using Ids = std::unordered_set<std::string>;
using store::kRecordKey;

const std::string kStoreFile = std::string(store::kAudioEngineSettings) + ".json";

struct NoSoundServer : shared_lib::gst::testing::MediaEnvironment {
  void SetUp() override {
    setenv("PULSE_SERVER", "unix:/nonexistent/quorvinta-no-server", 1);
    MediaEnvironment::SetUp();
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new NoSoundServer);

std::size_t count(platform::log::ScopedCapture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& record : capture.records()) n += record.message.find(text) != std::string::npos;
  return n;
}

struct Fault {
  ErrorType type;
  ErrorCode code;
  std::string message;
  std::optional<std::string> id;
  bool operator==(const Fault&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Fault& f) {
  return out << static_cast<int>(f.type) << "/" << static_cast<int>(f.code) << " " << f.message
             << " id=" << f.id.value_or("-");
}
Fault fault_of(const Result<std::string>& result) {
  if (result) return Fault{ErrorType::Application, ErrorCode::Timeout, "success: " + *result, {}};
  const auto& inner = result.error().inner();
  return Fault{inner.error_type, inner.error_code, inner.message, inner.id};
}

struct SettingsCommandsTest : ae::testing::EngineFixture {
  std::filesystem::path dir;
  std::optional<platform::shell::StoreCollection> stores;
  // The file store under the settings store.
  std::shared_ptr<platform::shell::Store> file_store;
  std::atomic<int> record_writes{0};
  AudioEngineSettingsContext context;

  void SetUp() override {
    EngineFixture::SetUp();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qv-monitored-XXXXXX").string();
    dir = g_mkdtemp(pattern.data());
    open_store();
  }
  void TearDown() override {
    stores.reset();
    EngineFixture::TearDown();
    std::filesystem::remove_all(dir);
  }

  // The store as a fresh program start sees it.
  void open_store() {
    context.settings.reset();
    file_store.reset();
    stores.reset();
    stores.emplace(dir, runtime, [this](std::string_view, std::string_view key, const auto*) {
      if (key == kRecordKey) ++record_writes;
    });
    auto opened = stores->open(kStoreFile);
    ASSERT_TRUE(opened) << opened.error().message();
    file_store = *opened;
    settings_anew();
    record_writes = 0;
  }
  // The settings store over the same file store, as the next start finds it.
  void settings_anew() {
    context.settings = std::make_shared<store::SharedStore>(store::StoreHandle{
        .name = std::string(store::kAudioEngineSettings), .backend = store::file_backend(file_store),
        .file = dir / kStoreFile});
  }
  // Writes the store's file, as a program run before this one left it (`entries`: key, JSON).
  void write_store_file(const std::vector<std::pair<std::string, std::string>>& entries) {
    platform::json::Value file = platform::json::Value::object();
    for (const auto& [key, text] : entries) file[key] = *platform::json::Value::parse(text);
    std::ofstream(dir / kStoreFile) << file.dump();
  }
  std::optional<std::string> file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void start() {
    start_engine();
    ASSERT_TRUE(engine);
    context.engine = engine;
  }

  // Source "a" with a tone, shown by an active node of the active scene; "b" has no node.
  void studio_with_sources() {
    media->add_tone("a", 440);
    media->add_tone("b", 660);
    set_document(document("scene", {scene("scene"), devices("a"), devices("b")},
                          {node("n1", "a", "scene")}));
  }

  Result<std::string> add(std::string id) {
    return runtime.block_on(add_audio_source_monitor(context, std::move(id)));
  }
  Result<std::string> remove(std::string id) {
    return runtime.block_on(remove_audio_source_monitor(context, std::move(id)));
  }
  Result<std::string> get() { return runtime.block_on(get_monitored_audio_source_ids(context)); }

  std::optional<std::string> stored_text() {
    auto value = file_store->get(kRecordKey);
    if (!value) return std::nullopt;
    return value->dump();
  }
  Ids stored_ids() {
    auto value = file_store->get(kRecordKey);
    if (!value) return {};
    auto read = records::read_stored<records::AudioEngineSettingsV1>(*value);
    EXPECT_TRUE(read);
    return read ? read->record.monitored_source_ids : Ids{};
  }
  Ids ids_of_reply(const Result<std::string>& reply) {
    EXPECT_TRUE(reply);
    if (!reply) return {};
    auto parsed = platform::json::Value::parse(*reply);
    EXPECT_TRUE(parsed && parsed->is_array()) << *reply;
    Ids out;
    if (parsed && parsed->is_array()) {
      for (const auto& v : parsed->as_array()) out.insert(v.as_string());
    }
    return out;
  }
  // The monitor's inputs once every join under way has been answered.
  std::map<std::string, bool> monitor_inputs() {
    EXPECT_TRUE(joined());
    return inputs()["monitor"];
  }
};

TEST_F(SettingsCommandsTest, FreshStoreReadsEmptyAndWritesTheRecord) {
  start();
  ASSERT_EQ(stored_text(), std::nullopt);
  auto reply = get();
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "[]");
  EXPECT_EQ(stored_text(), R"({"monitoredSourceIds":[],"version":"V1"})");
  EXPECT_EQ(record_writes, 1);
  // A second read finds the record and writes nothing.
  EXPECT_EQ(*get(), "[]");
  EXPECT_EQ(record_writes, 1);
}

TEST_F(SettingsCommandsTest, AddTwiceStoresOnceWritesTwiceAndLeavesOneUnmutedMonitorInput) {
  studio_with_sources();
  start();
  platform::log::ScopedFilter debug("debug");
  platform::log::ScopedCapture capture;
  for (int round = 0; round < 2; ++round) {
    auto reply = add("a");
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(*reply, "null");
  }
  EXPECT_EQ(stored_ids(), Ids{"a"});
  // The fresh store's empty record, then one write per add.
  EXPECT_EQ(record_writes, 3);
  EXPECT_EQ(count(capture, "Added source ID to monitored list: a"), 1u);
  EXPECT_EQ(monitor_inputs(), (std::map<std::string, bool>{{"a", false}}));
  EXPECT_EQ(ids_of_reply(get()), Ids{"a"});

  // The record survives the store being opened anew, in the tagged form.
  ASSERT_TRUE(file_store->save());
  open_store();
  EXPECT_EQ(stored_text(), R"({"monitoredSourceIds":["a"],"version":"V1"})");
  EXPECT_EQ(ids_of_reply(get()), Ids{"a"});
}

TEST_F(SettingsCommandsTest, RemoveTakesTheIdOutOfTheStoreAndTheMonitor) {
  studio_with_sources();
  start();
  ASSERT_TRUE(add("a"));
  ASSERT_TRUE(add("b"));
  ASSERT_EQ(monitor_inputs().size(), 2u);
  platform::log::ScopedFilter debug("debug");
  platform::log::ScopedCapture capture;
  const int before = record_writes;
  auto reply = remove("a");
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "null");
  EXPECT_EQ(stored_ids(), Ids{"b"});
  EXPECT_EQ(count(capture, "Removed source ID from monitored list: a"), 1u);
  // "b" is shown by no node: the monitor holds it muted, as every mix does.
  EXPECT_EQ(monitor_inputs(), (std::map<std::string, bool>{{"b", true}}));

  // Not in the set: nothing logged, the record written all the same, success.
  capture.clear();
  reply = remove("never-added");
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "null");
  EXPECT_EQ(count(capture, "Removed source ID from monitored list"), 0u);
  EXPECT_EQ(record_writes, before + 2);
  EXPECT_EQ(stored_ids(), Ids{"b"});
}

TEST_F(SettingsCommandsTest, UnknownSourceIsStoredAndAnsweredNotFound) {
  studio_with_sources();
  start();
  EXPECT_EQ(fault_of(add("ghost")),
            (Fault{ErrorType::Graph, ErrorCode::NotFound, "No source found", "ghost"}));
  EXPECT_EQ(stored_ids(), Ids{"ghost"});
  EXPECT_TRUE(monitor_inputs().empty());
}

TEST_F(SettingsCommandsTest, InvalidIdsAreRefusedBeforeTheStoreAndTheEngine) {
  studio_with_sources();
  start();
  ASSERT_TRUE(get());  // the fresh record
  const int before = record_writes;
  const Fault invalid{ErrorType::Application, ErrorCode::InvalidType, "Invalid source id", {}};
  for (const std::string& id : {std::string(), std::string(kMaxSourceIdBytes + 1, 'x')}) {
    EXPECT_EQ(fault_of(add(id)), invalid) << id.size();
    EXPECT_EQ(fault_of(remove(id)), invalid) << id.size();
  }
  EXPECT_EQ(record_writes, before);
  EXPECT_TRUE(stored_ids().empty());
  // The longest id allowed is stored (and then not found in the studio).
  const std::string longest(kMaxSourceIdBytes, 'y');
  EXPECT_EQ(fault_of(add(longest)).message, "No source found");
  EXPECT_EQ(stored_ids(), Ids{longest});
}

TEST_F(SettingsCommandsTest, TheSetIsCappedButIdsAlreadyInItCanBeAddedAgain) {
  studio_with_sources();
  start();
  records::AudioEngineSettingsV1 full;
  full.monitored_source_ids.insert("a");
  for (std::size_t i = 1; i < kMaxMonitoredSources; ++i) {
    full.monitored_source_ids.insert("s" + std::to_string(i));
  }
  {
    auto locked = store::lock_store(*context.settings);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(store::write_audio_engine_settings(**locked, full));
  }
  const int before = record_writes;
  EXPECT_EQ(fault_of(add("b")),
            (Fault{ErrorType::Audio, ErrorCode::Error, "Too many monitored sources", {}}));
  EXPECT_EQ(record_writes, before);
  EXPECT_EQ(stored_ids(), full.monitored_source_ids);
  EXPECT_TRUE(monitor_inputs().empty());

  auto again = add("a");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(stored_ids(), full.monitored_source_ids);
  EXPECT_EQ(monitor_inputs(), (std::map<std::string, bool>{{"a", false}}));
  // Room again after a removal.
  ASSERT_TRUE(remove("s1"));
  EXPECT_EQ(fault_of(add("ghost")).message, "No source found");
  EXPECT_EQ(stored_ids().size(), kMaxMonitoredSources);
}

TEST_F(SettingsCommandsTest, StoredRecordsOfOtherFormsAndVersions) {
  start();
  struct Case {
    const char* stored;
    Ids read;
    const char* after;  // the stored record afterwards
    bool set_aside;     // the stored record is kept in the set-aside file
  };
  const Case cases[] = {
      {R"({"monitoredSourceIds":["x"],"version":"V1"})", Ids{"x"},
       R"({"monitoredSourceIds":["x"],"version":"V1"})", false},
      {R"({"monitoredSourceIds":["x"]})", Ids{"x"}, R"({"monitoredSourceIds":["x"]})", false},
      // A newer program's record is left alone; this run starts from the defaults.
      {R"({"monitoredSourceIds":["x"],"version":"V2"})", Ids{},
       R"({"monitoredSourceIds":["x"],"version":"V2"})", false},
      // Nothing readable: set aside, and a fresh record in its place.
      {"42", Ids{}, R"({"monitoredSourceIds":[],"version":"V1"})", true},
  };
  for (const auto& c : cases) {
    auto value = platform::json::Value::parse(c.stored);
    ASSERT_TRUE(value);
    std::filesystem::remove(dir / (kStoreFile + ".corrupt"));
    settings_anew();
    file_store->set(std::string(kRecordKey), *value);
    EXPECT_EQ(ids_of_reply(get()), c.read) << c.stored;
    EXPECT_EQ(stored_text(), c.after) << c.stored;
    auto aside = file_text(dir / (kStoreFile + ".corrupt"));
    ASSERT_EQ(aside.has_value(), c.set_aside) << c.stored;
    if (aside) {
      auto kept = platform::json::Value::parse(*aside);
      ASSERT_TRUE(kept && kept->is_object()) << *aside;
      EXPECT_EQ(kept->find(kRecordKey)->dump(), value->dump());
    }
  }
}

// A newer program's record does not fail this one: the run keeps its own set in memory, the
// newer record stays in the file through saves and restarts, each run starts from the defaults,
// and the key beside it is kept.
TEST_F(SettingsCommandsTest, ANewerRecordIsKeptAndTheRunUsesTheDefaults) {
  const std::string newer = R"({"monitoredSourceIds":["x"],"version":"V2"})";
  const std::string other = R"({"note":"a newer program's"})";
  write_store_file({{std::string(kRecordKey), newer}, {"other", other}});
  open_store();
  studio_with_sources();
  start();
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(add("a"));
  EXPECT_EQ(ids_of_reply(get()), Ids{"a"});
  EXPECT_EQ(monitor_inputs(), (std::map<std::string, bool>{{"a", false}}));
  ASSERT_TRUE(remove("a"));
  EXPECT_EQ(ids_of_reply(get()), Ids{});
  ASSERT_TRUE(add("b"));
  EXPECT_EQ(ids_of_reply(get()), Ids{"b"});
  EXPECT_EQ(count(capture, "version this program does not know"), 1u);
  EXPECT_EQ(stored_text(), newer);
  EXPECT_EQ(record_writes, 0);
  ASSERT_TRUE(file_store->save());
  EXPECT_FALSE(std::filesystem::exists(dir / (kStoreFile + ".corrupt")));

  open_store();
  EXPECT_EQ(stored_text(), newer);
  EXPECT_EQ(ids_of_reply(get()), Ids{});
  EXPECT_EQ(stored_text(), newer);
  ASSERT_TRUE(file_store->get("other"));
  EXPECT_EQ(file_store->get("other")->dump(), other);
}

// A record that does not read is set aside beside the file and never takes the key beside it
// with it: the commands start from an empty set, written in its place, and a later start keeps
// the set they made.
TEST_F(SettingsCommandsTest, AnUnreadableRecordIsSetAsideAndTheKeyBesideItKept) {
  const std::string unreadable = R"({"monitoredSourceIds":"x","version":"V1"})";
  const std::string other = R"({"note":"kept"})";
  write_store_file({{std::string(kRecordKey), unreadable}, {"other", other}});
  open_store();
  studio_with_sources();
  start();
  platform::log::ScopedCapture capture;
  EXPECT_EQ(ids_of_reply(get()), Ids{});
  ASSERT_TRUE(add("a"));
  EXPECT_EQ(ids_of_reply(get()), Ids{"a"});
  EXPECT_EQ(monitor_inputs(), (std::map<std::string, bool>{{"a", false}}));
  EXPECT_EQ(count(capture, "does not read"), 1u);
  EXPECT_EQ(stored_text(), R"({"monitoredSourceIds":["a"],"version":"V1"})");
  ASSERT_TRUE(file_store->get("other"));
  EXPECT_EQ(file_store->get("other")->dump(), other);

  auto aside = file_text(dir / (kStoreFile + ".corrupt"));
  ASSERT_TRUE(aside);
  auto kept = platform::json::Value::parse(*aside);
  ASSERT_TRUE(kept && kept->is_object()) << *aside;
  EXPECT_EQ(kept->find(kRecordKey)->dump(), unreadable);
  EXPECT_FALSE(std::filesystem::exists(dir / (kStoreFile + ".corrupt.1")));

  ASSERT_TRUE(file_store->save());
  open_store();
  EXPECT_EQ(ids_of_reply(get()), Ids{"a"});
  EXPECT_EQ(file_store->get("other")->dump(), other);
  EXPECT_EQ(file_text(dir / (kStoreFile + ".corrupt")), aside);
}

TEST_F(SettingsCommandsTest, AfterARestartTheStoredIdIsMonitoredOnceAChangeSetCarriesIt) {
  studio_with_sources();
  start();
  ASSERT_TRUE(add("a"));
  ASSERT_TRUE(file_store->save());
  runtime.block_on(engine->destroy());
  engine.reset();

  open_store();
  start();
  EXPECT_TRUE(monitor_inputs().empty());
  auto reading = get_monitored_source_ids(*context.settings);
  ASSERT_TRUE(reading);
  ASSERT_TRUE(diff({devices("b")}, {}, *reading));
  EXPECT_TRUE(monitor_inputs().empty());
  ASSERT_TRUE(diff({devices("a")}, {}, *reading));
  EXPECT_EQ(monitor_inputs(), (std::map<std::string, bool>{{"a", false}}));
}

TEST_F(SettingsCommandsTest, AClosedEngineQueueIsTheReplyAndTheSetKeepsTheChange) {
  studio_with_sources();
  start();
  runtime.block_on(engine->destroy());
  engine.reset();  // destroyed once; the commands keep their handle
  EXPECT_EQ(fault_of(add("a")), (Fault{ErrorType::Audio, ErrorCode::Error,
                                      "Failed to send audio message, channel closed", {}}));
  EXPECT_EQ(stored_ids(), Ids{"a"});
  EXPECT_EQ(fault_of(remove("a")).message, "Failed to send audio message, channel closed");
  EXPECT_TRUE(stored_ids().empty());
}

}  // namespace
}  // namespace Quorvinta::commands::audio_engine_settings
