// The stores on real files in a display-less shell's data directory: the records' reading
// rules, the session's sealing, the fall-back to memory and the client identifiers.
#include "Quorvinta/records/replies.hpp"
#include "Quorvinta/store/store.hpp"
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
      // The mode by its variant's index, as earlier writers stored it: 0 is light.
      {"index", R"({"themeMode":0,"version":"V1"})", ThemeMode::Light, R"({"themeMode":0,"version":"V1"})", true, 0},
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

TEST(Session, SealedOnDiskAndReadPlain) {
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

  // The same user's key opens it again.
  auto again = open_session_store(rs.shell(), cipher_of(7));
  EXPECT_EQ(get_session(*again)->client_id_private_key, first->client_id_private_key);
}

// Runs of the program on one data directory, each opening the session store anew.
// 1: signed in under key 7. 2: the keyring lost it and a new key (9) was made: one warning, the
// old record kept beside the store, a fresh one under key 9 in its place, and a sign-in. 3: key 9
// again: the sign-in of run 2 is there, without a word. Without any key the record stays as it is.
TEST(Session, AKeyThatIsGoneSetsTheRecordAsideOnceAndLaterSignInsPersist) {
  RunningShell rs;
  const auto path = rs.shell().dirs().data / "session.json";
  const auto aside = rs.shell().dirs().data / "session.json.corrupt";
  const std::string does_not_open = "a protected value does not open with this user's key";

  auto first_run = open_session_store(rs.shell(), cipher_of(7));
  first_run->handle.backend->set("other", json::Value("kept"));
  ASSERT_TRUE(set_auth_token(*first_run, "token-of-run-1"));
  const json::Value first_record = *first_run->handle.backend->get("versioned");
  rs.shell().stores().flush_all();

  std::string second_key;
  {
    LogLines logs;
    auto second_run = open_session_store(rs.shell(), cipher_of(9));
    auto fresh = get_session(*second_run);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->auth_token);
    second_key = fresh->client_id_private_key;
    ASSERT_TRUE(set_auth_token(*second_run, "token-of-run-2"));
    EXPECT_EQ(*require_auth_token(*second_run), "token-of-run-2");
    EXPECT_TRUE(second_run->handle.backend->persistent());
    EXPECT_EQ(logs.count(does_not_open), 1);
    EXPECT_EQ(logs.count("session.json.corrupt"), 1);
  }
  rs.shell().stores().flush_all();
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
    LogLines logs;
    auto third_run = open_session_store(rs.shell(), cipher_of(9));
    EXPECT_EQ(*require_auth_token(*third_run), "token-of-run-2");
    EXPECT_EQ(get_session(*third_run)->client_id_private_key, second_key);
    EXPECT_EQ(logs.count(does_not_open), 0);
  }

  // No key at all (no Secret Service this run): kept as it is, for a run that has the key.
  auto keyless_run = open_session_store(rs.shell(), nullptr);
  ASSERT_TRUE(get_session(*keyless_run));
  EXPECT_FALSE(keyless_run->handle.backend->persistent());
  ASSERT_TRUE(set_auth_token(*keyless_run, "token-of-a-keyless-run"));
  rs.shell().stores().flush_all();
  EXPECT_EQ(file_text(path), on_disk);
}

// The session store is never cleared (it holds the client's private key): a record of the
// right version that does not read is set aside, and the store's other keys stay.
TEST(Session, ARecordThatDoesNotReadIsSetAsideAndTheRestKept) {
  RunningShell rs;
  auto handle = open_store(rs.shell(), kSession, cipher_of(3));
  const std::string unreadable = R"({"version":"V1","clientIdPrivateKey":5})";
  handle.backend->set("versioned", *json::Value::parse(unreadable));
  handle.backend->set("other", json::Value("kept"));
  LogLines logs;
  auto read = read_session(handle);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->client_id_private_key.size(), 32u);
  EXPECT_EQ(handle.backend->get("other")->dump(), R"("kept")");
  EXPECT_TRUE(handle.backend->persistent());
  EXPECT_EQ(read_session(handle)->client_id_private_key, read->client_id_private_key);
  EXPECT_EQ(logs.count("session.json.corrupt"), 1);
  auto kept = json::Value::parse(file_text(rs.shell().dirs().data / "session.json.corrupt"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->find("versioned")->dump(), json::Value::parse(unreadable)->dump());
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
