// The stores on real files in a display-less shell's data directory: the records' reading
// rules, the session's sealing, the fall-back to memory and the client identifiers.
#include "Quorvinta/records/replies.hpp"
#include "Quorvinta/store/store.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/store.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace Quorvinta::store {
namespace {

namespace json = platform::json;
using platform::shell::testing::RunningShell;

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

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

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

// What a stored "versioned" value reads as, and what the store holds afterwards.
TEST(AppSettings, ReadingRules) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no record
    ThemeMode read;
    std::string after;      // the stored value afterwards
    bool other_key_kept;    // the store's other key survives
    int non_fatal_warnings;
  };
  const std::string dark = R"({"themeMode":"dark","version":"V1"})";
  const std::vector<Case> cases = {
      {"empty", std::nullopt, ThemeMode::Dark, dark, true, 0},
      {"tagged", R"({"themeMode":"light","version":"V1"})", ThemeMode::Light,
       R"({"themeMode":"light","version":"V1"})", true, 0},
      {"bare", R"({"themeMode":"light"})", ThemeMode::Light, R"({"themeMode":"light"})", true, 1},
      {"not an object", "42", ThemeMode::Dark, dark, false, 0},
      {"unknown mode", R"({"version":"V1","themeMode":"blue"})", ThemeMode::Dark, dark, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningShell rs;
    auto handle = open_store(rs.shell(), kAppSettings);
    if (c.stored) handle.backend->set("versioned", *json::Value::parse(*c.stored));
    handle.backend->set("other", json::Value("kept"));
    LogLines logs;
    auto read = read_app_settings(handle);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->theme_mode, c.read);
    EXPECT_EQ(handle.backend->get("versioned")->dump(), c.after);
    EXPECT_EQ(handle.backend->get("other").has_value(), c.other_key_kept);
    EXPECT_EQ(logs.count("Non-fatal: app_settings failed to deserialize: "), c.non_fatal_warnings);
  }
}

TEST(AppSettings, AnUnknownVersionIsKeptAndTheRunUsesTheDefault) {
  RunningShell rs;
  const std::string newer = R"({"themeMode":"system","version":"V2"})";
  {
    auto handle = open_store(rs.shell(), kAppSettings);
    handle.backend->set("versioned", *json::Value::parse(newer));
    auto read = read_app_settings(handle);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->theme_mode, ThemeMode::Dark);
    ASSERT_TRUE(write_app_settings(handle, ThemeMode::Light));
  }
  rs.shell().stores().flush_all();
  auto file = json::Value::parse(file_text(rs.shell().dirs().data / "app_settings.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("versioned")->dump(), newer);
}

TEST(Session, SealedOnDiskReadPlainAndKeptWhenTheKeyIsGone) {
  RunningShell rs;
  auto store = open_session_store(rs.shell(), cipher_of(7));
  auto first = get_session(*store);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->client_id_private_key.size(), 32u);
  ASSERT_TRUE(set_auth_token(*store, "secret-token-1"));
  EXPECT_EQ(*require_auth_token(*store), "secret-token-1");
  rs.shell().stores().flush_all();

  const auto path = rs.shell().dirs().data / "session.json";
  const std::string on_disk = file_text(path);
  EXPECT_EQ(on_disk.find("secret-token-1"), std::string::npos) << on_disk;
  EXPECT_EQ(on_disk.find(first->client_id_private_key), std::string::npos) << on_disk;
  EXPECT_NE(on_disk.find(std::string(kSealedPrefix)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The same user's key opens it again; another key leaves the file as it is.
  auto again = open_session_store(rs.shell(), cipher_of(7));
  EXPECT_EQ(get_session(*again)->client_id_private_key, first->client_id_private_key);
  auto other = open_session_store(rs.shell(), cipher_of(9));
  auto fresh = get_session(*other);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->client_id_private_key, first->client_id_private_key);
  EXPECT_FALSE(require_auth_token(*other));
  ASSERT_TRUE(set_auth_token(*other, "token-of-this-run"));
  rs.shell().stores().flush_all();
  EXPECT_EQ(file_text(path), on_disk);
}

TEST(Session, PlainValuesAreReadAndSealedAtTheNextWrite) {
  RunningShell rs;
  auto handle = open_store(rs.shell(), kSession, cipher_of(3));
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

TEST(Cipher, AValueOpensOnlyInItsFieldUnderItsKey) {
  auto cipher = cipher_of(1);
  const std::string sealed = cipher->seal("authToken", "t0ken");
  EXPECT_EQ(cipher->open("authToken", sealed), "t0ken");
  EXPECT_FALSE(cipher->open("clientIdPrivateKey", sealed));
  EXPECT_FALSE(cipher_of(2)->open("authToken", sealed));
  EXPECT_FALSE(cipher->open("authToken", std::string(kSealedPrefix) + "not base64!"));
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
  LogLines logs;
  auto store = open_app_settings_store(shell);
  EXPECT_EQ(logs.count("Falling back to memory store: "), 1);
  EXPECT_FALSE(store->handle.backend->persistent());
  EXPECT_EQ(get_theme_mode(*store), ThemeMode::Dark);
  runtime.stop();
}

TEST(Open, AFileThatIsNotJsonIsMovedAside) {
  RunningShell rs;
  std::filesystem::create_directories(rs.shell().dirs().data);
  std::ofstream(rs.shell().dirs().data / "app_settings.json") << "{not json";
  auto store = open_app_settings_store(rs.shell());
  EXPECT_EQ(get_theme_mode(*store), ThemeMode::Dark);
  EXPECT_EQ(file_text(rs.shell().dirs().data / "app_settings.json.corrupt"), "{not json");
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
