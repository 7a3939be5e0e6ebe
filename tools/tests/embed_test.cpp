// The embedder's blob, linked in with .incbin, serves the directory's files as they are on disk.
#include "platform/shell/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

// Declared as an array, not a pointer, so that the name itself is the address of the blob's first
// byte; C linkage keeps both names as the assembly file spells them.
extern "C" const char quorvinta_test_ui[];
extern "C" const std::size_t quorvinta_test_ui_size;

namespace {

// A file that cannot be opened gives an empty string.
std::string on_disk(const std::string& rel) {
  std::ifstream in(std::string(QUORVINTA_TEST_UI_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Embed, LinkedBlobServesTheDirectorysFiles) {
  auto assets = platform::shell::Assets::load(std::string_view(quorvinta_test_ui, quorvinta_test_ui_size));
  ASSERT_TRUE(assets) << assets.error().message();
  EXPECT_EQ(assets->size(), 2u);
  struct Case {
    const char* uri;
    const char* file;
    const char* type;
  };
  // "/" is served from index.html, and each body must equal the file's bytes before compression.
  for (auto c : {Case{"/", "index.html", "text/html"}, Case{"/js/app.js", "js/app.js", "text/javascript"}}) {
    SCOPED_TRACE(c.uri);
    auto found = assets->get(c.uri);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->body, on_disk(c.file));
    EXPECT_EQ(found->media_type, c.type);
  }
  EXPECT_FALSE(assets->get("/js/missing.js"));
}

}  // namespace
