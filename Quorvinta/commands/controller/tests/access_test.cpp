// Who may connect: the decision on an upgrade request's fields, and the reading of
// controller.json from a real file.
#include "Quorvinta/commands/controller/access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/testing/test_context.hpp"

namespace ctl = Quorvinta::commands::controller;

namespace {

// Runs `refusal` over a table of requests. With no token configured, the origin decides and a
// failure is Forbidden; with one configured, either the token or a listed origin admits, and a
// failure is Unauthorized.
TEST(ControllerAccess, TheDecisionOnAnUpgradesFields) {
  const std::string token(40, 'k');
  // Three characters and 37 more make 40, the same length as `token`, so the cases with a plus
  // differ by its decoding and not by size.
  const std::string plus = "k+k" + std::string(37, 'k');  // a token may hold '+', which a query reads as a space
  // An empty optional is how `refusal` says yes, so the three outcomes can be compared directly
  // with its result.
  const auto admitted = std::optional<ctl::Refusal>();
  const auto unauthorized = std::optional(ctl::Refusal::Unauthorized);
  const auto forbidden = std::optional(ctl::Refusal::Forbidden);
  struct Case {
    const char* what;
    std::optional<std::string> configured;
    std::vector<std::string> listed;
    // nullopt means the request has no Origin field, as with a native client; an empty string is a
    // field that was sent blank, and is refused as an unlisted origin.
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    std::string target;
    std::optional<ctl::Refusal> expected;
  };
  // The query cases turn on decoding: "%6b" is 'k', so with the 39 characters after it the
  // 40-character token is complete; "k+k" is read as "k k" and fails, while "k%2Bk" gives the plus
  // back. The token is compared whole, as 39 or 41 characters fail. An Authorization field that is
  // present hides a correct token in the query.
  const std::vector<Case> cases = {
      {"native, nothing configured", std::nullopt, {}, std::nullopt, std::nullopt, "/", admitted},
      {"a web page", std::nullopt, {}, "https://evil.example", std::nullopt, "/", forbidden},
      {"an opaque origin", std::nullopt, {}, "null", std::nullopt, "/", forbidden},
      {"an empty origin is an origin", std::nullopt, {}, "", std::nullopt, "/", forbidden},
      {"a listed origin", std::nullopt, {"http://panel.local"}, "http://panel.local", std::nullopt, "/", admitted},
      {"listed origins match whole", std::nullopt, {"http://panel.local"}, "http://panel.local.evil", std::nullopt,
       "/", forbidden},
      {"a token without one configured is no pass", std::nullopt, {}, "https://evil.example", "Bearer " + token,
       "/", forbidden},
      {"token configured, none given", token, {}, std::nullopt, std::nullopt, "/", unauthorized},
      {"wrong token", token, {}, std::nullopt, "Bearer " + std::string(40, 'x'), "/", unauthorized},
      {"token by header", token, {}, std::nullopt, "Bearer " + token, "/", admitted},
      {"the scheme in any case", token, {}, std::nullopt, "bEARER " + token, "/", admitted},
      {"another scheme", token, {}, std::nullopt, "Basic " + token, "/", unauthorized},
      {"an Authorization field is the only place looked at", token, {}, std::nullopt, "Basic x",
       "/?token=" + token, unauthorized},
      {"token by query, any origin", token, {}, "https://evil.example", std::nullopt, "/?token=" + token, admitted},
      {"token among other parameters", token, {}, std::nullopt, std::nullopt, "/ws?a=1&token=" + token + "&b",
       admitted},
      {"token percent-encoded", token, {}, std::nullopt, std::nullopt, "/?token=%6b" + token.substr(1), admitted},
      {"a plus in a query is a space", plus, {}, std::nullopt, std::nullopt, "/?token=" + plus, unauthorized},
      {"a plus percent-encoded", plus, {}, std::nullopt, std::nullopt, "/?token=k%2Bk" + plus.substr(3), admitted},
      {"a plus in the header is a plus", plus, {}, std::nullopt, "Bearer " + plus, "/", admitted},
      {"a prefix of the token", token, {}, std::nullopt, std::nullopt, "/?token=" + token.substr(0, 39),
       unauthorized},
      {"the token and more", token, {}, std::nullopt, std::nullopt, "/?token=" + token + "k", unauthorized},
      {"a parameter that ends in token", token, {}, std::nullopt, std::nullopt, "/?xtoken=" + token, unauthorized},
      {"a target that does not parse", token, {}, std::nullopt, std::nullopt, "/?token=%zz" + token, unauthorized},
      {"listed origin without token", token, {"http://panel.local"}, "http://panel.local", std::nullopt, "/",
       admitted},
      {"unlisted origin without token", token, {"http://panel.local"}, "https://evil.example", std::nullopt, "/",
       unauthorized},
  };
  for (const auto& c : cases) {
    const ctl::ControllerAccess access{c.configured, c.listed};
    // Starts with both fields absent; the lines below fill in just those the case sets, so an
    // absent field is never turned into an empty one.
    ctl::UpgradeFields fields{std::nullopt, std::nullopt, c.target};
    if (c.origin) fields.origin = *c.origin;
    if (c.authorization) fields.authorization = *c.authorization;
    EXPECT_EQ(ctl::refusal(access, fields), c.expected) << c.what;
  }
}

// Each case writes its file into a fresh directory and loads that directory. The expected text is
// only the beginning of the message, so details after it may vary.
TEST(ControllerAccessFile, OnlyAPrivateRegularFileOfTheUserIsRead) {
  namespace fs = std::filesystem;
  // 32 characters are accepted here, while the five of "short" are refused.
  const std::string token(32, 't');
  struct Case {
    const char* what;
    std::string content;  // empty: no file
    fs::perms mode;
    bool symlink;
    std::string expected;  // "ok" or the error's beginning
  };
  const fs::perms private_mode = fs::perms::owner_read | fs::perms::owner_write;
  // A missing file counts as success, so a controller without settings can start. In the
  // repeated-key cases the two tokens are equal, which shows that the repetition itself is the
  // error and not a conflict of values.
  const std::vector<Case> cases = {
      {"absent", "", private_mode, false, "ok"},
      {"private", R"({"version":"V1","token":")" + token + R"(","allowedOrigins":["http://a"]})", private_mode, false, "ok"},
      {"readable by others", R"({"allowedOrigins":[]})", private_mode | fs::perms::others_read | fs::perms::group_read,
       false, "controller.json is readable by others"},
      {"a link to a private file", R"({"allowedOrigins":[]})", private_mode, true, "controller.json is readable by others"},
      {"a short token", R"({"token":"short"})", private_mode, false, "Failed to read controller.json: the token"},
      {"not the record", R"({"token":5})", private_mode, false, "Failed to read controller.json: "},
      // A key given twice: neither copy is taken.
      {"a token given twice", R"({"version":"V1","token":")" + token + R"(","token":")" + token + R"("})", private_mode,
       false, "Failed to read controller.json: duplicate field `token` at line 1"},
      {"origins given twice", R"({"allowedOrigins":["http://a"],"token":")" + token + R"(","allowedOrigins":[]})",
       private_mode, false, "Failed to read controller.json: duplicate field `allowedOrigins` at line 1"},
  };
  for (const auto& c : cases) {
    platform::shell::testing::TempDir dir;
    // For a link, the real file lies under another name with private permissions, so the link
    // alone can be the reason for the refusal.
    const fs::path target = c.symlink ? dir.path / "elsewhere.json" : dir.path / "controller.json";
    if (!c.content.empty()) {
      // The temporary stream closes at the end of this statement, so the content is on file before
      // the permissions change and the load.
      std::ofstream(target) << c.content;
      // Replaces the mode outright, so the result does not depend on the umask of the test run.
      fs::permissions(target, c.mode);
      if (c.symlink) fs::create_symlink(target, dir.path / "controller.json");
    }
    auto loaded = ctl::load_controller_access(dir.path.string());
    const std::string got = loaded ? "ok" : loaded.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
    // Checked for each case: an error about a file that holds the token must not quote it.
    EXPECT_EQ(got.find(token), std::string::npos) << c.what;
    // `what` is a char pointer; the std::string makes this a comparison of text and not of
    // addresses.
    if (loaded && c.what == std::string("private")) {
      EXPECT_EQ(loaded->token, token);
      EXPECT_EQ(loaded->allowed_origins, std::vector<std::string>{"http://a"});
    }
  }
}

}  // namespace
