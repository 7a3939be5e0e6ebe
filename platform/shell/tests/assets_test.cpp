#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

TEST(Assets, ServesEmbeddedFilesAndRefusesEscapesAndUnknownPaths) {
  std::string blob = testing::test_assets("console.log(1);");
  auto assets = Assets::load(blob);
  ASSERT_TRUE(assets) << assets.error().message();
  struct Case {
    const char* path;
    bool found;
    const char* media_type;
  } cases[] = {
      {"/", true, "text/html"},          {"/index.html", true, "text/html"}, {"/app.js", true, "text/javascript"},
      {"/data.txt?x=1", true, "text/plain"}, {"/../index.html", false, ""}, {"/%2e%2e/index.html", false, ""},
      {"/%2E%2e", false, ""},            {"/./app.js", false, ""},           {"/missing.js", false, ""},
      {"/app.js%00", false, ""},         {"/a%5c..%5capp.js", false, ""},    {"/%zz", false, ""},
  };
  for (const auto& c : cases) {
    auto r = assets->get(c.path);
    EXPECT_EQ(bool(r), c.found) << c.path;
    if (r && c.found) {
      EXPECT_EQ(r->media_type, c.media_type) << c.path;
    }
  }
  EXPECT_EQ(assets->get("/app.js")->body, "console.log(1);");
  EXPECT_EQ(assets->get("/data.txt")->body, std::string(100, 'x'));
}

TEST(Assets, CorruptIndexesAreRefused) {
  std::string good = testing::test_assets();
  std::string truncated = good.substr(0, 20);
  std::string bad_magic = "QVA2" + good.substr(4);
  std::string dotdot = pack_assets({{"../x", "text/plain", "x"}});
  std::string out_of_range = good;
  out_of_range.resize(good.size() - 10);  // the last file's data is cut short
  for (const auto& blob : {truncated, bad_magic, dotdot, out_of_range}) EXPECT_FALSE(Assets::load(blob));
}

TEST(ContextDeathTest, ACorruptContextExitsWith101) {
  std::string assets = testing::test_assets().substr(0, 30);
  Context broken{testing::test_config(), assets};
  EXPECT_EXIT(require_context(broken), ::testing::ExitedWithCode(101), "generated context failed during creation: ");
  std::string good = testing::test_assets();
  Context bad_config{"{\"productName\":1}", good};
  EXPECT_EXIT(require_context(bad_config), ::testing::ExitedWithCode(101), "generated context failed during creation: ");
}

TEST(Context, CspAllowsNoInlineScriptsFramesOrObjects) {
  std::string csp = content_security_policy({"https://*.example.test"});
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' data: blob: https:"), std::string::npos);
  EXPECT_NE(csp.find("https://*.example.test"), std::string::npos);
  EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
}

}  // namespace
}  // namespace platform::shell
