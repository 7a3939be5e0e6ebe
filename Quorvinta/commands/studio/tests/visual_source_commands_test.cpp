// Web pages, shapes, texts and pictures added to the active scene: the source and node each
// builds, the fit into the 1920 x 1080 scene, and the calls refused before anything happens.
#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../src/new_sources.hpp"
#include "Quorvinta/records/source_command_args.hpp"
#include "graphics_engine/assets/upload.hpp"
#include "platform/json/testing.hpp"
#include "source_commands_fixture.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

namespace gm = graphics_engine::message;
namespace ns = new_sources;
namespace rec = Quorvinta::records;
using platform::shell::Reply;

TEST(SourcePaths, NamesAndStems) {
  struct Row {
    const char* path;
    std::optional<std::string> name;
    const char* stem;
  };
  const Row rows[] = {
      {"/media/logo.final.png", "logo.final.png", "logo.final"},
      {"/media/.hidden", ".hidden", ".hidden"},
      {"/media/photo", "photo", "photo"},
      {"/media/folder/", std::nullopt, "folder"},
      {"/media/a\\b.mp4", "a\\b.mp4", "a\\b"},
      {"/media/..", std::nullopt, ""},
      {"/", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(ns::file_name(row.path), row.name);
    EXPECT_EQ(ns::file_stem(row.path), row.stem);
  }
}

TEST(SourcePaths, WebAddresses) {
  const std::pair<std::string, bool> rows[] = {
      {"https://example.com/page?q=1", true},
      {"http://127.0.0.1:8080/", true},
      {"ftp://example.com/", false},
      {"https://user:secret@example.com/", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"https://example.com/" + std::string(8200, 'a'), false},
  };
  for (const auto& [url, ok] : rows) {
    SCOPED_TRACE(url.substr(0, 60));
    EXPECT_EQ(static_cast<bool>(ns::check_web_url(url)), ok);
  }
}

TEST(SourceArguments, ObjectAndArrayForms) {
  using platform::json::testing::read_value;
  auto browser = read_value<rec::AddBrowserSourceArgs>(R"(["https://a.example/",1280,720])");
  ASSERT_TRUE(browser) << browser.error().message();
  EXPECT_EQ(browser->width, 1280u);
  auto shape = read_value<rec::AddShapeSourceArgs>(R"(["circle",[1,0,0,1],200,200,0])");
  ASSERT_TRUE(shape) << shape.error().message();
  EXPECT_EQ(shape->shape_type, sl::ShapeType::Circle);
  auto text = read_value<rec::AddTextSourceArgs>(R"({"text":"hi","fontSize":48.5,"fontColor":[0,0,0,1],"x":1})");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->font_size, 48.5f);
  EXPECT_FALSE(read_value<rec::AddBrowserSourceArgs>(R"({"url":"https://a/","width":1280.5,"height":720})"));
  EXPECT_FALSE(read_value<rec::AddBrowserSourceArgs>(R"({"url":"https://a/","width":-1,"height":720})"));
  EXPECT_FALSE(read_value<rec::AddTextSourceArgs>(R"(["hi",48])"));
}

struct FitRow {
  const char* what;
  const char* command;
  const char* body;
  sl::SourceKind kind;
  const char* name;
  std::uint32_t width, height;
  float scale, x, y;
  std::optional<float> corner;
};

TEST(VisualSources, FitTheNewNodeIntoTheScene) {
  const FitRow rows[] = {
      {"browser 16:9", "add_browser_source", R"({"args":{"url":"https://a.example/","width":1280,"height":720}})",
       sl::SourceKind::Browser, "https://a.example/", 1280, 720, 1.5f, 0, 0, std::nullopt},
      {"browser square, array form", "add_browser_source", R"({"args":["https://a.example/",800,800]})",
       sl::SourceKind::Browser, "https://a.example/", 800, 800, 1.35f, 420, 0, std::nullopt},
      {"circle of odd width", "add_shape_source",
       R"({"args":{"shapeType":"circle","color":[1,0,0,1],"width":301,"height":50,"cornerRadius":3}})",
       sl::SourceKind::Shape, "Circle", 300, 300, 3.6f, 420, 0, 540.0f},
      {"wide rectangle", "add_shape_source", R"({"args":["rectangle",[0,0,1,1],3840,1000,0]})",
       sl::SourceKind::Shape, "Rectangle", 3840, 1000, 0.5f, 0, 290, std::nullopt},
      {"rounded rectangle", "add_shape_source",
       R"({"args":{"shapeType":"rectangle","color":[0,0,1,1],"width":1920,"height":1080,"cornerRadius":12}})",
       sl::SourceKind::Shape, "Rectangle", 1920, 1080, 1, 0, 0, 12.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SourceHarness h;
    const sl::StudioState before = h.document();
    Reply reply = h.invoke(row.command, row.body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    const sl::StudioState after = h.document();
    Added fresh = added(before, after);
    ASSERT_EQ(fresh.sources.size(), 1u);
    ASSERT_EQ(fresh.nodes.size(), 1u);
    const sl::Source& source = fresh.sources[0];
    const sl::Node& node = fresh.nodes[0];
    EXPECT_EQ(source.kind(), row.kind);
    EXPECT_EQ(source.key().size(), 24u);
    EXPECT_EQ(source.try_size(), (std::pair<std::uint32_t, std::uint32_t>{row.width, row.height}));
    EXPECT_EQ(node.name, row.name);
    EXPECT_EQ(node.source_id, source.id());
    EXPECT_EQ(node.parent_source_id, after.settings.active_scene_id);
    EXPECT_TRUE(node.active);
    ASSERT_TRUE(node.graphics);
    const sl::GraphicsNodeData& g = *node.graphics;
    EXPECT_FLOAT_EQ(g.scale_x, row.scale);
    EXPECT_FLOAT_EQ(g.scale_y, row.scale);
    EXPECT_FLOAT_EQ(g.x, row.x);
    EXPECT_FLOAT_EQ(g.y, row.y);
    EXPECT_EQ(g.overflow, sl::Overflow::Visible);
    EXPECT_EQ(g.crop, sl::Crop{sl::crop::Stretch{}});
    EXPECT_EQ(g.show_transition.direction, sl::AnimationDirection::Backwards);
    EXPECT_EQ(g.hide_transition.direction, sl::AnimationDirection::Forwards);
    if (row.corner) {
      EXPECT_EQ(g.corner_radius, (sl::CornerRadius{*row.corner, *row.corner, *row.corner, *row.corner}));
    } else {
      EXPECT_FALSE(g.corner_radius);
    }
    if (const auto* browser = source.get_if<sl::BrowserSource>()) {
      EXPECT_EQ(browser->client_id, "me");
      ASSERT_TRUE(browser->audio);
      EXPECT_EQ(browser->audio->device_name, browser->url);
      EXPECT_FALSE(browser->audio->echo_cancellation);
      EXPECT_EQ(browser->video.device_name, browser->url);
    }
    EXPECT_EQ(h.events().size(), 1u);
    const auto records = command_records(h, 1);
    ASSERT_EQ(records.size(), 1u);
    const auto* shared = records[0].get_if<sl::StateChange::AddSubgraph>();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->subgraph.sources.size(), 1u);
    EXPECT_EQ(shared->subgraph.nodes.size(), 1u);
  }
}

// A scratch file the tests may name as a picked path.
struct ScratchFile {
  explicit ScratchFile(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-sources-XXXXXX").string();
    dir = g_mkdtemp(pattern.data());
    path = dir + "/" + name;
    std::ofstream(path) << "not read";
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
  std::string path;
};

TEST(VisualSources, RefusedBeforeAnythingHappens) {
  ScratchFile unpicked("canary.png");
  struct Row {
    const char* what;
    const char* command;
    std::string body;
    const char* code;
    const char* message;
  };
  const Row rows[] = {
      {"browser of no width", "add_browser_source", R"({"args":["https://a.example/",0,720]})", "InvalidType",
       "Invalid source size"},
      {"browser too high", "add_browser_source", R"({"args":["https://a.example/",1280,4097]})", "InvalidType",
       "Invalid source size"},
      {"browser with credentials", "add_browser_source", R"({"args":["https://u:p@a.example/",1280,720]})",
       "InvalidType", "Invalid URL"},
      {"browser of another scheme", "add_browser_source", R"({"args":["file:///etc/passwd",1280,720]})",
       "InvalidType", "Invalid URL"},
      {"circle too narrow", "add_shape_source", R"({"args":["circle",[1,1,1,1],1,500,0]})", "InvalidType",
       "Invalid source size"},
      {"rectangle too wide", "add_shape_source", R"({"args":["rectangle",[1,1,1,1],4097,10,0]})", "InvalidType",
       "Invalid source size"},
      {"text of size 0", "add_text_source", R"({"args":["hi",0,[0,0,0,1]]})", "InvalidType", "Invalid font size"},
      {"text too large", "add_text_source", R"({"args":["hi",4096.5,[0,0,0,1]]})", "InvalidType",
       "Invalid font size"},
      {"picture not picked", "add_image_source", R"({"filePath":")" + unpicked.path + R"(","teamId":"team"})",
       "InvalidType", "Unsupported file source location"},
      {"picture by a relative path", "add_image_source", R"({"filePath":"canary.png","teamId":"team"})",
       "InvalidType", "Unsupported file source location"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SourceHarness h;
    const sl::StudioState before = h.document();
    Reply reply = h.invoke(row.command, row.body);
    expect_error(reply, row.code, row.message);
    expect_untouched(h, before);
    // Refused before the compositor was asked anything.
    EXPECT_EQ(h.trace_text(), "");
  }
}

TEST(VisualSources, MalformedArgumentsAnswerTheShellsText) {
  const std::pair<const char*, const char*> rows[] = {
      {"add_browser_source", R"({"args":["https://a.example/",1280.5,720]})"},
      {"add_browser_source", R"({"args":["https://a.example/",1280]})"},
      {"add_shape_source", R"({"args":{"shapeType":"star","color":[1,1,1,1],"width":1,"height":1,"cornerRadius":0}})"},
      {"add_text_source", R"({})"},
      {"add_image_source", R"({"filePath":"/a.png"})"},
  };
  for (const auto& [command, body] : rows) {
    SCOPED_TRACE(body);
    SourceHarness h;
    const sl::StudioState before = h.document();
    Reply reply = h.invoke(command, body);
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.value.is_string()) << reply.value.dump();
    expect_untouched(h, before);
  }
}

TEST(TextSource, TakesTheRenderedSizeAndResolvedFont) {
  struct Row {
    const char* what;
    std::optional<sl::FontQuery> resolved;
    std::string family;
  };
  sl::FontQuery bold_found;
  bold_found.family_name = "Found Sans";
  const Row rows[] = {
      {"theme font missing", std::nullopt, "Inter"},
      {"theme font found", bold_found, "Found Sans"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SourceHarness h;
    h.edit([](sl::StudioState& doc) { doc.settings.theme.font_name = "Nowhere Font"; });
    std::optional<sl::FontQuery> asked;
    std::optional<float> asked_size;
    h.on_compositor([&](graphics_engine::GraphicsMessage& message) {
      if (auto* resolve = std::get_if<gm::ResolveFontQuery>(&message.value)) {
        asked = resolve->query;
        resolve->reply.send(shared_lib::Result<std::optional<sl::FontQuery>>(row.resolved));
        return true;
      }
      if (auto* update = std::get_if<gm::UpdateTextSource>(&message.value)) {
        asked_size = update->font_size;
        update->reply.send(shared_lib::Result<graphics_engine::TextMeasurement>(
            graphics_engine::TextMeasurement{"section-1", 200, 60, 47.5f}));
        return true;
      }
      return false;
    });
    const sl::StudioState before = h.document();
    Reply reply = h.invoke("add_text_source", R"({"args":{"text":"Hello","fontSize":48,"fontColor":[1,1,1,1]}})");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->family_name, "Nowhere Font");
    EXPECT_EQ(asked_size, 48.0f);
    Added fresh = added(before, h.document());
    ASSERT_EQ(fresh.sources.size(), 1u);
    ASSERT_EQ(fresh.nodes.size(), 1u);
    const auto* text = fresh.sources[0].get_if<sl::TextSource>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->id, "section-1");
    EXPECT_EQ(text->font_query.family_name, row.family);
    EXPECT_EQ(text->font_size, 47.5f);
    EXPECT_EQ(text->width, 200u);
    EXPECT_EQ(text->height, 60u);
    const sl::GraphicsNodeData& g = *fresh.nodes[0].graphics;
    EXPECT_EQ(g.x, 860);
    EXPECT_EQ(g.y, 510);
    EXPECT_EQ(g.scale_x, 1);
    EXPECT_EQ(g.overflow, sl::Overflow::Visible);
    EXPECT_EQ(command_records(h, 1).size(), 1u);
  }
}

TEST(ImageSource, UploadsThePickedFileAndKeepsOnlyItsUrl) {
  ScratchFile picture("logo.final.png");
  struct Row {
    const char* what;
    std::uint32_t width, height;
    float scale, x, y;
  };
  const Row rows[] = {{"square", 1000, 1000, 1.08f, 420, 0}, {"wide", 4000, 1000, 0.48f, 0, 300}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SourceHarness h;
    h.shell().record_pick(picture.path);
    std::string uploaded_path;
    h.on_compositor([&](graphics_engine::GraphicsMessage& message) {
      auto* upload = std::get_if<gm::AddImageSource>(&message.value);
      if (upload == nullptr) return false;
      uploaded_path = upload->file_path;
      upload->reply.send(shared_lib::Result<graphics_engine::assets::UploadedImage>(
          graphics_engine::assets::UploadedImage{"https://cdn.example/img/1", {}, row.width, row.height}));
      return true;
    });
    const sl::StudioState before = h.document();
    Reply reply = h.invoke("add_image_source", R"({"filePath":")" + picture.path + R"(","teamId":"team-1"})");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(uploaded_path, picture.path);
    const sl::StudioState after = h.document();
    Added fresh = added(before, after);
    ASSERT_EQ(fresh.sources.size(), 1u);
    const auto* image = fresh.sources[0].get_if<sl::ImageSource>();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->name, "logo.final");
    EXPECT_EQ(image->url, "https://cdn.example/img/1");
    EXPECT_EQ(fresh.nodes[0].name, "logo.final");
    const sl::GraphicsNodeData& g = *fresh.nodes[0].graphics;
    EXPECT_FLOAT_EQ(g.scale_x, row.scale);
    EXPECT_FLOAT_EQ(g.x, row.x);
    EXPECT_FLOAT_EQ(g.y, row.y);
    EXPECT_FALSE(g.corner_radius);
    // The local path is nowhere in the document.
    EXPECT_THAT(document_json(after), ::testing::Not(::testing::HasSubstr(picture.path)));
  }
}

TEST(ImageSource, FailedUploadChangesNothing) {
  ScratchFile picture("photo.png");
  SourceHarness h;
  h.shell().record_pick(picture.path);
  h.script(Engine::Compositor, Answer::Error);
  const sl::StudioState before = h.document();
  Reply reply = h.invoke("add_image_source", R"({"filePath":")" + picture.path + R"(","teamId":"team-1"})");
  expect_error(reply, "Error", std::string(kScriptedFailure).c_str());
  expect_untouched(h, before);
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
