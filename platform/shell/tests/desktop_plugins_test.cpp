// The fs, opener, os plugins and the dialog picks, display-less.
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <fstream>

namespace platform::shell {
namespace {

namespace json = platform::json;
using testing::RunningShell;

Reply invoke(RunningShell& rs, std::string name, json::Value body) {
  return rs.runtime().block_on(rs.shell().invoke(std::move(name), std::move(body)));
}

json::Value args(std::initializer_list<std::pair<const char*, json::Value>> fields) {
  json::Value v = json::Value::object();
  for (const auto& [k, value] : fields) v[k] = value;
  return v;
}

Reply done() { return Reply{true, json::Value()}; }
Reply error(std::string text) { return Reply{false, json::Value(std::move(text))}; }

TEST(Fs, ReadsAndWritesBeneathTheAppDirectories) {
  RunningShell rs;
  EXPECT_EQ(invoke(rs, "plugin:fs|write_text_file", args({{"path", "notes.txt"}, {"contents", "hello"}})), done());
  EXPECT_EQ(invoke(rs, "plugin:fs|read_text_file", args({{"path", "notes.txt"}})), (Reply{true, json::Value("hello")}));
  struct stat st {};
  ASSERT_EQ(::stat((rs.root() / "data" / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(invoke(rs, "plugin:fs|mkdir", args({{"path", "clips"}, {"baseDir", "appCache"}})), done());
  json::Value bytes = json::Value::array();
  for (int b : {0, 1, 255}) bytes.push_back(b);
  EXPECT_EQ(invoke(rs, "plugin:fs|write_file", args({{"path", "clips/a.bin"}, {"baseDir", "appCache"}, {"contents", bytes}})),
            done());
  EXPECT_EQ(invoke(rs, "plugin:fs|read_file", args({{"path", "clips/a.bin"}, {"baseDir", "appCache"}})), (Reply{true, bytes}));
  auto listed = invoke(rs, "plugin:fs|read_dir", args({{"path", "clips"}, {"baseDir", "appCache"}}));
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value.dump(), R"([{"isDirectory":false,"isFile":true,"isSymlink":false,"name":"a.bin"}])");
  EXPECT_EQ(invoke(rs, "plugin:fs|exists", args({{"path", "clips/a.bin"}, {"baseDir", "appCache"}})), (Reply{true, true}));
  EXPECT_EQ(invoke(rs, "plugin:fs|remove", args({{"path", "clips/a.bin"}, {"baseDir", "appCache"}})), done());
  EXPECT_EQ(invoke(rs, "plugin:fs|exists", args({{"path", "clips/a.bin"}, {"baseDir", "appCache"}})), (Reply{true, false}));
}

// The work done on the blocking pool reads the call's text as it was sent: a key given twice
// there is refused, and nothing is written.
TEST(Fs, AKeyGivenTwiceInTheWorkOnTheBlockingPoolIsRefused) {
  RunningShell rs;
  auto written = rs.runtime().block_on(
      rs.shell().invoke_text("plugin:fs|write_text_file", R"({"path":"twice.txt","contents":"a","contents":"b"})"));
  EXPECT_EQ(written,
            error("invalid args `contents` for command `plugin:fs|write_text_file`: duplicate field `contents`"));
  EXPECT_FALSE(std::filesystem::exists(rs.root() / "data" / "twice.txt"));
}

TEST(Fs, RefusesEscapesClosedFilesAndLargeFiles) {
  RunningShell rs;
  auto data = rs.root() / "data";
  std::filesystem::create_directories(data);
  std::filesystem::create_symlink("/etc/hostname", data / "outside");
  std::ofstream(data / "session.json") << "{}";
  std::ofstream(data / "big.bin") << std::string((std::size_t{16} << 20) + 1, 'x');

  for (std::string path : {"session.json", "controller.json", "app.db", "app.db-wal", "sub/app.db-journal", "../x", "a/../../x",
                           "/etc/hostname"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(invoke(rs, "plugin:fs|read_text_file", args({{"path", path}})), error("path not allowed: " + path));
    EXPECT_EQ(invoke(rs, "plugin:fs|write_text_file", args({{"path", path}, {"contents", "x"}})),
              error("path not allowed: " + path));
  }
  // A link beneath the directory leads nowhere, wherever it points.
  auto linked = invoke(rs, "plugin:fs|read_text_file", args({{"path", "outside"}}));
  EXPECT_FALSE(linked.ok);
  EXPECT_EQ(invoke(rs, "plugin:fs|read_text_file", args({{"path", "big.bin"}})), error("file exceeds 16 MiB: big.bin"));
  EXPECT_EQ(invoke(rs, "plugin:fs|read_text_file", args({{"path", "x"}, {"baseDir", "home"}})),
            error("unknown base directory home"));
  auto listed = invoke(rs, "plugin:fs|read_dir", args({{"path", "."}}));
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value.dump().find("session.json"), std::string::npos);
}

TEST(Opener, RefusesAnythingButPlainHttpUrls) {
  RunningShell rs;
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "https://user:secret@example.com/",
                          "https://user@example.com/", "ftp://example.com/", "http://", "example.com", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(invoke(rs, "plugin:opener|open_url", args({{"url", url}})), error("url not allowed: " + url));
  }
  EXPECT_EQ(invoke(rs, "plugin:shell|open", args({{"path", "file:///etc/passwd"}})),
            error("url not allowed: file:///etc/passwd"));
}

TEST(Opener, LaunchReachesTheDesktopsHandler) {
  testing::TempDir home;
  auto apps = home.path / "share" / "applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(home.path / "config");
  auto opened = home.path / "opened";
  auto handler = home.path / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '"
                         << opened.string() << ".tmp' '" << opened.string() << "'\n";
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  std::ofstream(apps / "quorvinta-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(home.path / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=quorvinta-test-browser.desktop\n";
  ::setenv("XDG_DATA_HOME", (home.path / "share").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home.path / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
  RunningShell rs;
  EXPECT_EQ(invoke(rs, "plugin:opener|open_url", args({{"url", "https://example.com/help?q=1"}})), done());
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(opened); }));
  std::ifstream in(opened);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "https://example.com/help?q=1");
}

TEST(Os, AnswersFromUname) {
  RunningShell rs;
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(invoke(rs, "plugin:os|platform", json::Value::object()), (Reply{true, json::Value("linux")}));
  EXPECT_EQ(invoke(rs, "plugin:os|version", json::Value::object()), (Reply{true, json::Value(std::string(u.release))}));
  EXPECT_EQ(invoke(rs, "plugin:os|arch", json::Value::object()), (Reply{true, json::Value(std::string(u.machine))}));
}

TEST(Dialog, NeedsADisplayAndKeepsTheLast256Picks) {
  RunningShell rs;
  EXPECT_EQ(invoke(rs, "plugin:dialog|open", json::Value::object()), error("no display"));
  EXPECT_EQ(invoke(rs, "plugin:clipboard-manager|read_text", json::Value::object()), error("no display"));
  for (int i = 0; i < 300; ++i) rs.shell().record_pick("/clips/" + std::to_string(i));
  EXPECT_FALSE(rs.shell().user_picked("/clips/43"));
  EXPECT_TRUE(rs.shell().user_picked("/clips/44"));
  EXPECT_TRUE(rs.shell().user_picked("/clips/299"));
  // Picking again makes a path recent again.
  rs.shell().record_pick("/clips/44");
  for (int i = 300; i < 555; ++i) rs.shell().record_pick("/clips/" + std::to_string(i));
  EXPECT_TRUE(rs.shell().user_picked("/clips/44"));
  EXPECT_FALSE(rs.shell().user_picked("/clips/45"));
}

}  // namespace
}  // namespace platform::shell
