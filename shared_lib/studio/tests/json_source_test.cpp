// JSON forms of the 13 source kinds: golden texts of both forms with optional fields present
// and absent, read-back, the enumerations' strings, the capture-type conversion and the reading
// errors of the source frame and its variants.
#include "json_test_util.hpp"
#include "shared_lib/studio/source.hpp"

#include <gtest/gtest.h>

namespace {

using namespace shared_lib::studio;
using namespace studio_json_test;
namespace virtual_background = shared_lib::studio::source::virtual_background;
namespace comment_fragment = shared_lib::studio::source::comment_fragment;
namespace capture_type = shared_lib::studio::source::capture_type;

// Audio fixture shared by the browser, devices, file and screen sources. Values not assigned here
// come from make(): the golden text shows 48000 Hz, 2 channels, volume 1.0, mute false and noise
// suppression false. A change here, or to those defaults, must be matched in both A and Av, which
// spell out this same object.
AudioSourceData audio() {
  AudioSourceData a = AudioSourceData::make("mic");
  a.muted_by_client_id = "c9";
  a.echo_cancellation = true;
  a.auto_gain_control = true;
  // The mixers come out in the order given here, so the goldens expect ["vod","monitor"]. Sorting
  // of keys in the value form does not touch the order of array elements.
  a.mixers = {AudioMixerId::Vod, AudioMixerId::Monitor};
  return a;
}
// The trailing nullopt is an optional member that leaves no key behind: V and Vv list five keys
// for these six initialisers. Keep V and Vv in step with any change here.
VideoSourceData video() { return VideoSourceData{"cam", 1280, 720, 29.97, false, std::nullopt}; }

// Text form of audio(), with keys in the order the writer emits them. It is a std::string so that
// the larger goldens can splice it in with +, which two bare literals would not allow.
const std::string A =
    R"({"deviceName":"mic","sampleRate":48000,"channels":2,"volume":1.0,"mute":false,)"
    R"("mutedByClientId":"c9","echoCancellation":true,"noiseSuppression":false,)"
    R"("autoGainControl":true,"mixers":["vod","monitor"]})";
// Value form of audio(): the same members as A, but with the keys sorted by name, so
// "autoGainControl" leads and "volume" ends. A new audio field has to be added to both strings,
// each time at the place its own order demands.
const std::string Av =
    R"({"autoGainControl":true,"channels":2,"deviceName":"mic","echoCancellation":true,)"
    R"("mixers":["vod","monitor"],"mute":false,"mutedByClientId":"c9","noiseSuppression":false,)"
    R"("sampleRate":48000,"volume":1.0})";
// Text form of video(), keys in writing order: width and height come before framerate.
const std::string V =
    R"({"deviceName":"cam","width":1280,"height":720,"framerate":29.97,"mute":false})";
// Value form of video(), sorted by key, which moves "framerate" and "height" ahead of "mute" and
// "width".
const std::string Vv =
    R"({"deviceName":"cam","framerate":29.97,"height":720,"mute":false,"width":1280})";

// Builds the browser source positionally, so the initialisers must follow the member order of
// BrowserSource. The two empty braces stand for the audio and virtual background, which stay
// absent unless full is set; video is required and therefore given in both cases. The quotes
// inside the URL make the goldens check escaping: "b" must come out as \"b\".
Source browser(bool full) {
  BrowserSource s{"br", "st", "cl", "k", "Web", R"(https://x.y/?a="b")", {}, video(), {}};
  if (full) {
    s.audio = audio();
    s.virtual_background =
        virtual_background::Image{"/bg.png", Backdrop::GreenScreen, std::uint32_t{40}};
  }
  return Source{s};
}

// Builds a comment with the optional parts filled in or left out. With full false, the members not
// assigned keep their defaults, and the goldens pin how those are written: "commentType":"text",
// "platform":"customrtmp", width and height 0, and an empty "fragments" array. The badges, the
// example flag and the event details leave no key at all.
Source comment(bool full) {
  CommentSource s;
  s.id = "cm";
  s.key = "k";
  if (full) {
    s.author = CommentAuthor{"a1", "Zo\u00eb \n", "p.png"};
    s.badges = std::vector<CommentBadge>{{"b.png", "mod", BadgeSide::Right}};
    s.comment_id = "yt1";
    s.comment_type = CommentType::SuperChat;
    // One fragment of each alternative, so that each fragment tag is written and read. The
    // sticker's third member is nullopt and its object ends after "alt", whereas the emote carries
    // "animated":true.
    s.fragments = {comment_fragment::Text{"hi <b>"},
                   comment_fragment::Emote{"e.png", "smile", true},
                   comment_fragment::Sticker{"s.png", "st", std::nullopt}};
    // False is assigned on purpose: the golden must then contain "isExampleComment":false, while
    // the variant that leaves the member unset has no such key.
    s.is_example_comment = false;
    s.platform = CommentPlatform::Youtube;
    s.special_event_details = CommentSpecialEventDetails{"#fff", "#000", "$5", true};
    s.width = 400;
    s.height = 120;
  } else {
    // A missing picture drops the "picture" key from the nested author object, so absence is also
    // checked one level down.
    s.author = CommentAuthor{"a1", "A", std::nullopt};
    s.comment_id = "c";
  }
  return Source{s};
}

// Builds a devices source whose five last members are all optional. With full false the JSON stops
// after "streamId"; with full true all five appear, among them "isExtra":false, which shows that a
// stored false is not mistaken for an absent value.
Source devices(bool full) {
  DevicesSource s;
  s.id = "d";
  s.key = "k";
  s.name = "Cam";
  s.client_id = "cl";
  s.stream_id = "st";
  if (full) {
    s.is_extra = false;
    s.audio = audio();
    s.video = video();
    // Blur has no data of its own, so it is written as an object holding just its tag,
    // {"type":"Blur"}, and not as a bare string.
    s.virtual_background = virtual_background::Blur{};
    s.error = SourceError::DeviceRemovedError;
  }
  return Source{s};
}

// Builds a file source. Only audio and video disappear from the JSON when full is false; the
// playback state, looping, duration and the two closing flags are plain members and are written
// with their defaults: "playing", false, 0, false, false. The flag hide_when_done is not set in
// either variant, so both goldens expect false for it.
Source file(bool full) {
  FileSource s;
  s.id = "f";
  s.stream_id = "st";
  s.client_id = "cl";
  s.key = "k";
  s.name = "Clip";
  if (full) {
    s.playback_state = PlaybackState::Paused;
    s.looping = true;
    s.duration_ms = 90000;
    s.audio = audio();
    s.video = video();
    s.restart_when_shown = true;
  }
  return Source{s};
}

// The argument full plays two parts: it decides whether a headline is present and is also stored
// as the "assigned" flag. The goldens therefore expect "assigned":true together with "headline",
// and "assigned":false without it.
Source placeholder(bool full) {
  PlaceholderSource s{"p", "k", "Guest", {}, "lnk", full};
  if (full) s.headline = "CEO";
  return Source{s};
}

// Builds a screen source. Beyond the optional audio, the two variants split the other cases
// between them: one sets show_cursor and the other hide_current_app, so each flag is seen once as
// true and once as false, and the capture type takes a different JSON shape in each. Video is
// required and set in both.
Source screen(bool full) {
  ScreenSource s;
  s.id = "sc";
  s.client_id = "cl";
  s.stream_id = "st";
  s.key = "k";
  s.capture_id = "0x1";
  s.name = "Desk";
  s.video = video();
  if (full) {
    // The capital W matters: the conversion matches lower-case names, so "Window" lands in Unknown
    // and is written as {"unknown":"Window"}. The other branch uses the real Window alternative,
    // written as the bare string "window".
    s.capture_type = capture_type_from_str("Window");
    s.show_cursor = true;
    s.audio = audio();
  } else {
    s.capture_type = capture_type::Window{};
    s.hide_current_app = true;
  }
  return Source{s};
}

// Builds the text source, which has no optional member to vary and so takes no parameter. The
// Arabic text checks that non-ASCII content is written as UTF-8 in both forms without escapes.
Source text_source() {
  TextSource s;
  s.id = "t";
  s.key = "k";
  s.name = "Title";
  s.text = "\u0645\u0631\u062d\u0628\u0627";
  s.font_query = FontQuery{"Inter", FontWeight::Bold, FontStyle::Italic, FontStretch::SemiCondensed};
  // 0.1f is chosen because it has no exact binary value. The text form prints the shortest float,
  // 0.1, while the value form holds a double and prints the widened number, 0.10000000149011612.
  // Both must read back to the same float.
  s.font_size = 0.1f;
  s.font_color = {1, 1, 1, 0.5f};
  s.width = 300;
  s.height = 50;
  return Source{s};
}

// One source with its two expected JSON strings: text is what text_of() must give and value what
// value_of() must give. The name is printed on failure so that the case can be found.
struct SourceCase {
  const char* name;
  Source source;
  std::string text, value;
};

// Table behind both the writing and the reading test. In each text string "type" comes first and
// the other keys follow in writing order; in each value string all keys, nested ones included, are
// sorted by name, so "type" moves to its sorted place. Adjacent literals join before + is applied,
// which is how A, V, Av and Vv fit between the pieces. A new source kind or field needs both
// strings here.
std::vector<SourceCase> source_cases() {
  return {
      {"banner", Source{BannerSource{"b1", "k", "Hi", 800, 100, 0, BannerType::Banner}},
       R"({"type":"banner","id":"b1","key":"k","content":"Hi","width":800,"height":100,)"
       R"("sortOrder":0,"bannerType":"banner"})",
       R"({"bannerType":"banner","content":"Hi","height":100,"id":"b1","key":"k",)"
       R"("sortOrder":0,"type":"banner","width":800})"},
      {"browser, optionals present", browser(true),
       R"({"type":"browser","id":"br","streamId":"st","clientId":"cl","key":"k","name":"Web",)"
       R"("url":"https://x.y/?a=\"b\"","audio":)" + A + R"(,"video":)" + V +
           R"(,"virtualBackground":{"type":"Image","path":"/bg.png","backdrop":"GreenScreen",)"
           R"("sensitivity":40}})",
       R"({"audio":)" + Av + R"(,"clientId":"cl","id":"br","key":"k","name":"Web",)"
       R"("streamId":"st","type":"browser","url":"https://x.y/?a=\"b\"","video":)" + Vv +
           R"(,"virtualBackground":{"backdrop":"GreenScreen","path":"/bg.png",)"
           R"("sensitivity":40,"type":"Image"}})"},
      {"browser, optionals absent", browser(false),
       R"({"type":"browser","id":"br","streamId":"st","clientId":"cl","key":"k","name":"Web",)"
       R"("url":"https://x.y/?a=\"b\"","video":)" + V + "}",
       R"({"clientId":"cl","id":"br","key":"k","name":"Web","streamId":"st","type":"browser",)"
       R"("url":"https://x.y/?a=\"b\"","video":)" + Vv + "}"},
      {"comment, optionals present", comment(true),
       "{\"type\":\"comment\",\"id\":\"cm\",\"key\":\"k\",\"author\":{\"id\":\"a1\",\"name\":"
       "\"Zo\u00eb \\n\",\"picture\":\"p.png\"},"
       R"("badges":[{"url":"b.png","alt":"mod","side":"right"}],"commentId":"yt1",)"
       R"("commentType":"superChat","fragments":[{"type":"text","text":"hi <b>"},)"
       R"({"type":"emote","url":"e.png","alt":"smile","animated":true},)"
       R"({"type":"sticker","url":"s.png","alt":"st"}],"isExampleComment":false,)"
       R"("platform":"youtube","specialEventDetails":{"backgroundColor":"#fff",)"
       R"("backgroundColorSecondary":"#000","extraText":"$5","isTextWhite":true},)"
       R"("width":400,"height":120})",
       "{\"author\":{\"id\":\"a1\",\"name\":\"Zo\u00eb \\n\",\"picture\":\"p.png\"},"
       R"("badges":[{"alt":"mod","side":"right","url":"b.png"}],"commentId":"yt1",)"
       R"("commentType":"superChat","fragments":[{"text":"hi <b>","type":"text"},)"
       R"({"alt":"smile","animated":true,"type":"emote","url":"e.png"},)"
       R"({"alt":"st","type":"sticker","url":"s.png"}],"height":120,"id":"cm",)"
       R"("isExampleComment":false,"key":"k","platform":"youtube",)"
       R"("specialEventDetails":{"backgroundColor":"#fff","backgroundColorSecondary":"#000",)"
       R"("extraText":"$5","isTextWhite":true},"type":"comment","width":400})"},
      {"comment, optionals absent", comment(false),
       R"({"type":"comment","id":"cm","key":"k","author":{"id":"a1","name":"A"},)"
       R"("commentId":"c","commentType":"text","fragments":[],"platform":"customrtmp",)"
       R"("width":0,"height":0})",
       R"({"author":{"id":"a1","name":"A"},"commentId":"c","commentType":"text","fragments":[],)"
       R"("height":0,"id":"cm","key":"k","platform":"customrtmp","type":"comment","width":0})"},
      {"devices, optionals present", devices(true),
       R"({"type":"devices","id":"d","key":"k","name":"Cam","clientId":"cl","streamId":"st",)"
       R"("isExtra":false,"audio":)" + A + R"(,"video":)" + V +
           R"(,"virtualBackground":{"type":"Blur"},"error":"deviceRemovedError"})",
       R"({"audio":)" + Av + R"(,"clientId":"cl","error":"deviceRemovedError","id":"d",)"
       R"("isExtra":false,"key":"k","name":"Cam","streamId":"st","type":"devices","video":)" +
           Vv + R"(,"virtualBackground":{"type":"Blur"}})"},
      {"devices, optionals absent", devices(false),
       R"({"type":"devices","id":"d","key":"k","name":"Cam","clientId":"cl","streamId":"st"})",
       R"({"clientId":"cl","id":"d","key":"k","name":"Cam","streamId":"st","type":"devices"})"},
      {"file, optionals present", file(true),
       R"({"type":"file","id":"f","streamId":"st","clientId":"cl","key":"k","name":"Clip",)"
       R"("playbackState":"paused","looping":true,"durationMs":90000,"audio":)" + A +
           R"(,"video":)" + V + R"(,"restartWhenShown":true,"hideWhenDone":false})",
       R"({"audio":)" + Av + R"(,"clientId":"cl","durationMs":90000,"hideWhenDone":false,)"
       R"("id":"f","key":"k","looping":true,"name":"Clip","playbackState":"paused",)"
       R"("restartWhenShown":true,"streamId":"st","type":"file","video":)" + Vv + "}"},
      {"file, optionals absent", file(false),
       R"({"type":"file","id":"f","streamId":"st","clientId":"cl","key":"k","name":"Clip",)"
       R"("playbackState":"playing","looping":false,"durationMs":0,"restartWhenShown":false,)"
       R"("hideWhenDone":false})",
       R"({"clientId":"cl","durationMs":0,"hideWhenDone":false,"id":"f","key":"k",)"
       R"("looping":false,"name":"Clip","playbackState":"playing","restartWhenShown":false,)"
       R"("streamId":"st","type":"file"})"},
      {"group", Source{GroupSource{"g1", "k1", "Group", 1920, 1080}},
       R"({"type":"group","id":"g1","key":"k1","name":"Group","width":1920,"height":1080})",
       R"({"height":1080,"id":"g1","key":"k1","name":"Group","type":"group","width":1920})"},
      {"image", Source{ImageSource{"i", "k", "Logo", "u", 10, 20}},
       R"({"type":"image","id":"i","key":"k","name":"Logo","url":"u","width":10,"height":20})",
       R"({"height":20,"id":"i","key":"k","name":"Logo","type":"image","url":"u","width":10})"},
      {"layout", Source{LayoutSource{"l", "k", LayoutName::PipBottom, 1920, 1080}},
       R"({"type":"layout","id":"l","key":"k","name":"pipBottom","width":1920,"height":1080})",
       R"({"height":1080,"id":"l","key":"k","name":"pipBottom","type":"layout","width":1920})"},
      {"placeholder, optionals present", placeholder(true),
       R"({"type":"placeholder","id":"p","key":"k","name":"Guest","headline":"CEO",)"
       R"("linkId":"lnk","assigned":true})",
       R"({"assigned":true,"headline":"CEO","id":"p","key":"k","linkId":"lnk","name":"Guest",)"
       R"("type":"placeholder"})"},
      {"placeholder, optionals absent", placeholder(false),
       R"({"type":"placeholder","id":"p","key":"k","name":"Guest","linkId":"lnk",)"
       R"("assigned":false})",
       R"({"assigned":false,"id":"p","key":"k","linkId":"lnk","name":"Guest",)"
       R"("type":"placeholder"})"},
      {"scene", Source{SceneSource{"s", "k", "Main", true, 1920, 1080, 1048576}},
       R"({"type":"scene","id":"s","key":"k","name":"Main","dynamic":true,"width":1920,)"
       R"("height":1080,"sortOrder":1048576})",
       R"({"dynamic":true,"height":1080,"id":"s","key":"k","name":"Main","sortOrder":1048576,)"
       R"("type":"scene","width":1920})"},
      {"screen, optionals present", screen(true),
       R"({"type":"screen","id":"sc","clientId":"cl","streamId":"st","key":"k",)"
       R"("captureId":"0x1","captureType":{"unknown":"Window"},"name":"Desk","showCursor":true,)"
       R"("hideCurrentApp":false,"audio":)" + A + R"(,"video":)" + V + "}",
       R"({"audio":)" + Av + R"(,"captureId":"0x1","captureType":{"unknown":"Window"},)"
       R"("clientId":"cl","hideCurrentApp":false,"id":"sc","key":"k","name":"Desk",)"
       R"("showCursor":true,"streamId":"st","type":"screen","video":)" + Vv + "}"},
      {"screen, optionals absent", screen(false),
       R"({"type":"screen","id":"sc","clientId":"cl","streamId":"st","key":"k",)"
       R"("captureId":"0x1","captureType":"window","name":"Desk","showCursor":false,)"
       R"("hideCurrentApp":true,"video":)" + V + "}",
       R"({"captureId":"0x1","captureType":"window","clientId":"cl","hideCurrentApp":true,)"
       R"("id":"sc","key":"k","name":"Desk","showCursor":false,"streamId":"st",)"
       R"("type":"screen","video":)" + Vv + "}"},
      {"shape",
       Source{ShapeSource{"sh", "k", "Dot", {1, 0.5f, 0, 1}, 200, 100, ShapeType::Circle}},
       R"({"type":"shape","id":"sh","key":"k","name":"Dot","color":[1.0,0.5,0.0,1.0],)"
       R"("width":200,"height":100,"shapeType":"circle"})",
       R"({"color":[1.0,0.5,0.0,1.0],"height":100,"id":"sh","key":"k","name":"Dot",)"
       R"("shapeType":"circle","type":"shape","width":200})"},
      {"text", text_source(),
       "{\"type\":\"text\",\"id\":\"t\",\"key\":\"k\",\"name\":\"Title\",\"text\":"
       "\"\u0645\u0631\u062d\u0628\u0627\","
       R"("fontQuery":{"familyName":"Inter","weight":"bold","style":"italic",)"
       R"("stretch":"semi-condensed"},"fontSize":0.1,"fontColor":[1.0,1.0,1.0,0.5],)"
       R"("width":300,"height":50})",
       R"({"fontColor":[1.0,1.0,1.0,0.5],"fontQuery":{"familyName":"Inter",)"
       R"("stretch":"semi-condensed","style":"italic","weight":"bold"},)"
       R"("fontSize":0.10000000149011612,"height":50,"id":"t","key":"k","name":"Title",)"
       "\"text\":\"\u0645\u0631\u062d\u0628\u0627\",\"type\":\"text\",\"width\":300}"},
  };
}

// The creation moment is not carried by JSON: take it over before comparing.
Source with_moment_of(Source read, const Source& original) {
  // Sources of other kinds give a null pointer here and are returned unchanged. The caller must
  // pass an original that holds a comment whenever the read source does, because its pointer is
  // dereferenced without a test. Without this step a comment would compare unequal, since reading
  // gives it a new moment.
  if (auto* c = read.get_if<CommentSource>())
    c->created_at = original.get_if<CommentSource>()->created_at;
  return read;
}

// Compares the exact characters, so a changed key order, number format or escape fails even if the
// JSON still means the same. EXPECT lets the remaining cases run after a mismatch.
TEST(StudioJsonSources, GoldenTextsOfEveryKind) {
  for (const auto& c : source_cases()) {
    EXPECT_EQ(text_of(c.source), c.text) << c.name;
    EXPECT_EQ(value_of(c.source), c.value) << c.name;
  }
}

// Starts from the golden strings rather than from freshly written ones, so the reader is checked
// independently of the writer. Text is read directly into a Source; the value form is first parsed
// into a generic value and then converted. Both paths must give a source equal to the one in the
// table.
TEST(StudioJsonSources, EveryKindReadsBackFromBothForms) {
  for (const auto& c : source_cases()) {
    auto from_text = pj::from_text<Source>(c.text);
    // ASSERT is needed because the next line dereferences the result. It leaves the whole test, so
    // the cases after a failed read are not run.
    ASSERT_TRUE(from_text) << c.name << ": " << from_text.error().message();
    EXPECT_EQ(with_moment_of(*from_text, c.source), c.source) << c.name;

    // Parsing and conversion are separate steps with separate results, and each has to succeed
    // before it is dereferenced.
    auto value = pj::Value::parse(c.value);
    ASSERT_TRUE(value);
    auto from_value = pj::from_value<Source>(*value);
    ASSERT_TRUE(from_value) << c.name << ": " << from_value.error().message();
    EXPECT_EQ(with_moment_of(*from_value, c.source), c.source) << c.name;
  }
}

// The font weights are checked in both directions; the stretches, layout names, mixers and
// playback states only as written output.
TEST(StudioJsonSources, EnumerationStrings) {
  // Only Normal and Bold are written as words; the other weights are written as numbers, yet still
  // as JSON strings. The expected texts therefore include the quotation marks: "100" and not 100.
  const std::pair<FontWeight, const char*> weights[] = {
      {FontWeight::Thin, "\"100\""},     {FontWeight::ExtraLight, "\"200\""},
      {FontWeight::Light, "\"300\""},    {FontWeight::Normal, "\"normal\""},
      {FontWeight::Medium, "\"500\""},   {FontWeight::SemiBold, "\"600\""},
      {FontWeight::Bold, "\"bold\""},    {FontWeight::ExtraBold, "\"800\""},
      {FontWeight::Black, "\"900\""}};
  for (auto [w, s] : weights) {
    EXPECT_EQ(text_of(w), s);
    EXPECT_EQ(content_value<FontWeight>(s), w) << s;
  }
  // The position in this array must equal the numeric value of the FontStretch enumerator, because
  // the loop below casts the index. Inserting or reordering an enumerator shifts all later pairs.
  const char* stretches[] = {"ultra-condensed", "extra-condensed", "condensed",
                             "semi-condensed",  "normal",          "semi-expanded",
                             "expanded",        "extra-expanded",  "ultra-expanded"};
  for (std::size_t i = 0; i < 9; ++i)
    EXPECT_EQ(text_of(static_cast<FontStretch>(i)), "\"" + std::string(stretches[i]) + "\"");
  // Ties the JSON string to layout_name_str(), so the two spellings cannot drift apart. The bound
  // of 13 is the number of layout names, the same ones listed in the error text for an unknown
  // layout; it has to grow with the enumeration.
  for (std::size_t i = 0; i < 13; ++i) {
    const auto name = static_cast<LayoutName>(i);
    EXPECT_EQ(text_of(name), "\"" + std::string(layout_name_str(name)) + "\"");
  }
  // An empty set of mixers is still written as an array, not as null.
  EXPECT_EQ(text_of(AudioMixers{}), "[]");
  EXPECT_EQ(text_of(AudioMixers{AudioMixerId::Streaming, AudioMixerId::Twitch}),
            R"(["streaming","twitch"])");
  EXPECT_EQ(text_of(std::vector<PlaybackState>{PlaybackState::Playing, PlaybackState::Stopped,
                                               PlaybackState::Paused}),
            R"(["playing","stopped","paused"])");
}

// The conversion matches exactly and by case, and it has no failure result: text it does not know
// is kept verbatim in Unknown. Even "unknown" is treated as ordinary text and becomes
// Unknown{"unknown"}. The JSON reader is stricter: a bare "tab" as capture type is an error there,
// as a row in the ReadingErrors test shows.
TEST(StudioJsonSources, CaptureTypeFromText) {
  const std::pair<const char*, CaptureType> rows[] = {
      {"app", capture_type::App{}},
      {"display", capture_type::Display{}},
      {"window", capture_type::Window{}},
      {"Window", capture_type::Unknown{"Window"}},
      {"", capture_type::Unknown{""}},
      {"unknown", capture_type::Unknown{"unknown"}},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(capture_type_from_str(text), want) << text;
  EXPECT_EQ(text_of(capture_type_from_str("Window")), R"({"unknown":"Window"})");
}

using Reader = std::string (*)(std::string_view);

// Closing part of the message for an unknown source tag, so the order and the backticks must match
// the reader's output exactly. The order also gives the numeric tags: counting from 0, banner is 0
// and group is 5, which is why {"type":5,...} reads as a group.
constexpr const char* kAllTags =
    "`banner`, `browser`, `comment`, `devices`, `file`, `group`, `image`, `layout`, "
    "`placeholder`, `scene`, `screen`, `shape`, `text`";
// The fields of a valid group without braces and without "type", so that rows can place the tag
// before them, after them, twice or not at all.
constexpr const char* kGroup =
    R"("id":"g1","key":"k1","name":"Group","width":1920,"height":1080)";

// Feeds one input per row to the Source reader and compares the outcome. Reading stops at the
// first problem met in input order: a text source with "fontSize":"24" reports the wrong type and
// not the missing "fontQuery". Missing fields are noticed once the object ends, and the first one
// in declaration order is named, so devices lacking both "id" and "name" report `id`.
TEST(StudioJsonSources, ReadingErrors) {
  // The brace is left open on purpose: a row closes it at once to get a missing tag, or first
  // appends "type":"group" to show that the tag may come last.
  const std::string group = std::string("{") + kGroup;
  // The frame rate is the whole number 30, which also shows that an integer is accepted where a
  // float is stored; the string "30" in a browser row is refused.
  const std::string video = R"("video":{"deviceName":"v","width":1,"height":1,"framerate":30,"mute":false})";
  // Required browser keys except "video", so rows can omit it, set it to null or give it a bad
  // member.
  const std::string browser_keys = R"("id":"b","streamId":"s","clientId":"c","key":"k","name":"n","url":"u")";
  // Complete set of required file keys. Appending another "durationMs" therefore yields the
  // duplicate error, and this wins over the bad value 1500.0. The row that wants the type error
  // spells out its keys and gives the duration once.
  const std::string file_keys =
      R"("id":"f","streamId":"s","clientId":"c","key":"k","name":"n","playbackState":"paused",)"
      R"("looping":false,"durationMs":0,"restartWhenShown":false,"hideWhenDone":false)";
  // Required screen keys except "captureType", which the rows append. That type accepts "app",
  // {"window":null} and {"display":{}}, but "unknown" needs a string with it, and an object with
  // two keys is refused.
  const std::string screen_keys =
      R"("id":"s","clientId":"c","streamId":"s","key":"k","captureId":"1","name":"n",)"
      R"("showCursor":false,"hideCurrentApp":false,)" + video;
  // The want string is "ok" for accepted input, "parse" for broken JSON syntax, and otherwise the
  // full error message. In array form the tag is taken off before counting: ["group","g1"] reports
  // length 1, and one extra element after the five group fields reports length 6. Optional members
  // need an explicit null in an array, so devices want all 10 elements, while an object may omit
  // them. Unknown keys are skipped and names are case-sensitive, so "streamID" leaves `streamId`
  // missing.
  struct Row {
    std::string input;
    std::string want;
  } rows[] = {
      // the frame
      {R"("group")", "invalid type: string \"group\", expected internally tagged enum Source"},
      {group + R"(})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {group + R"(,"type":"group"})", "ok"},
      {R"({"type":"group","type":"group",)" + std::string(kGroup) + "}",
       "duplicate field `type`"},
      {R"({"type":"Browser"})",
       std::string("unknown variant `Browser`, expected one of ") + kAllTags},
      {R"({"type":5,)" + std::string(kGroup) + "}", "ok"},
      {R"({"type":13})", "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":"group"})", "missing field `id`"},
      {R"(["group","g1","k1","Group",1920,1080])", "ok"},
      {R"(["group","g1"])", "invalid length 1, expected struct GroupSource with 5 elements"},
      {R"(["group","g1","k1","Group",1920,1080,7])",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"type":"group","sourceId":{"a":[1]},)" + std::string(kGroup) + "}", "ok"},
      {R"({"type":"group","id":"x",)" + std::string(kGroup) + "}", "duplicate field `id`"},
      {R"({"type":"group","id":"g","key":"k","name":"n","width":1920.0,"height":1})",
       "invalid type: floating point `1920.0`, expected u32"},
      {R"({"type":"group","id":"g","key":"k","name":"n","width":1e3,"height":1})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"type":"group","id":"g","key":"k","name":"n","width":-1,"height":1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"group","id":"g","key":"k","name":"n","width":4294967296,"height":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"group","id":"g","key":"k","name":"n","width":4294967295,"height":1})", "ok"},
      {R"({"type":"group","id":"g","key":"k","name":"n","width":1,"height":null})",
       "invalid type: null, expected u32"},
      {R"({"type":"group","id":"g","key":"k","name":"n","width":1,"height":1,"url":"x"})", "ok"},
      {R"({"type":"group","id":"g","key":"k","name":"n","width":1,"height":1,"url":"x"})", "ok"},
      {R"({"type":"group",[]})", "parse"},
      {R"({"type":"group","id":"g","key":"k","name":"n","width":1,"height":1})", "ok"},
      // browser
      {R"({"type":"browser",)" + browser_keys + "," + video + R"(,"audio":null,"virtualBackground":null})", "ok"},
      {R"({"type":"browser",)" + browser_keys + "}", "missing field `video`"},
      {R"({"type":"browser",)" + browser_keys + R"(,"video":null})",
       "invalid type: null, expected struct VideoSourceData"},
      {R"(["browser","b","s","c","k","n","u",null,{"deviceName":"v","width":1,"height":1,"framerate":30,"mute":false}])",
       "invalid length 8, expected struct BrowserSource with 9 elements"},
      {R"({"type":"browser",)" + browser_keys + R"(,"video":{"deviceName":"v","width":1,"height":1,"framerate":"30","mute":false}})",
       "invalid type: string \"30\", expected f64"},
      // comment
      {R"({"type":"comment","id":"c","key":"k","author":{"id":"a","name":"n"},"commentId":"x","commentType":"text","platform":"youtube","width":1,"height":1})",
       "missing field `fragments`"},
      {R"({"type":"comment","id":"c","key":"k","author":{"id":"a","name":"n"},"commentId":"x","commentType":"text","fragments":[],"platform":"Youtube","width":1,"height":1})",
       "unknown variant `Youtube`, expected one of `customrtmp`, `facebook`, `linkedin`, `twitch`, `xtwitter`, `youtube`"},
      {R"({"type":"comment","id":"c","key":"k","author":["a","n"],"commentId":"x","commentType":"text","fragments":[],"platform":"youtube","width":1,"height":1})",
       "invalid length 2, expected struct CommentAuthor with 3 elements"},
      {R"({"type":"comment","id":"c","key":"k","author":{"id":"a","name":"n"},"commentId":"x","commentType":"text","fragments":[["sticker","u","a"]],"platform":"youtube","width":1,"height":1})",
       "invalid length 2, expected struct variant CommentFragment::Sticker with 3 elements"},
      {R"({"type":"comment","createdAt":5,"id":"c","key":"k","author":{"id":"a","name":"n"},"commentId":"x","commentType":"text","fragments":[],"platform":"youtube","width":1,"height":1})",
       "ok"},
      // devices
      {R"(["devices","d","k","n","c","s",null,null,null,null,null])", "ok"},
      {R"(["devices","d","k","n","c","s",null,null,null,null])",
       "invalid length 9, expected struct DevicesSource with 10 elements"},
      {R"({"type":"devices","id":"d","key":"k","name":"n","clientId":"c","streamId":"s","video":null,"video":null})",
       "duplicate field `video`"},
      {R"({"type":"devices","id":"d","key":"k","name":"n","clientId":"c","streamId":"s","error":"gone"})",
       "unknown variant `gone`, expected `deviceRemovedError`"},
      {R"({"type":"devices","key":"k","clientId":"c","streamId":"s"})", "missing field `id`"},
      // file
      {R"({"type":"file",)" + file_keys + "}", "ok"},
      {R"({"type":"file","id":"f","clientId":"c","name":"n"})", "missing field `streamId`"},
      {R"({"type":"file",)" + file_keys + R"(,"durationMs":1500.0})", "duplicate field `durationMs`"},
      {R"({"type":"file","id":"f","streamId":"s","clientId":"c","key":"k","name":"n","playbackState":"paused","looping":false,"durationMs":1500.0})",
       "invalid type: floating point `1500.0`, expected u64"},
      {R"({"type":"file","id":"f","streamId":"s","clientId":"c","key":"k","name":"n","playbackState":"paused","looping":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"file","id":"f","streamId":"s","clientId":"c","key":"k","name":"n","playbackState":"Playing"})",
       "unknown variant `Playing`, expected one of `playing`, `stopped`, `paused`"},
      {R"({"type":"file","id":"f","streamID":"s","clientId":"c","key":"k","name":"n"})",
       "missing field `streamId`"},
      // layout
      {R"({"type":"layout","id":"l","key":"k","name":"PipBottom","width":1,"height":1})",
       "unknown variant `PipBottom`, expected one of `solo`, `soloMargin`, `group`, `cropped`, "
       "`cinema`, `newsLeft`, `newsRight`, `screenLeft`, `screenRight`, `spotlightLeft`, "
       "`spotlightRight`, `pipTop`, `pipBottom`"},
      {R"({"type":"layout","id":"l","key":"k","name":12,"width":1,"height":1})",
       "invalid type: integer `12`, expected string or map"},
      {R"({"type":"layout","id":"l","key":"k","name":"group","name":"group","width":1,"height":1})",
       "duplicate field `name`"},
      // placeholder
      {R"(["placeholder","p","k","n",null,"l",true])", "ok"},
      {R"(["placeholder","p","k","n",null,"l"])",
       "invalid length 5, expected struct PlaceholderSource with 6 elements"},
      {R"({"type":"placeholder","id":"p","key":"k","name":"n","linkId":"l","assigned":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"type":"placeholder","id":"p","key":"k","name":"n","linkId":"l"})",
       "missing field `assigned`"},
      // screen
      {R"({"type":"screen",)" + screen_keys + R"(,"captureType":{"window":null}})", "ok"},
      {R"({"type":"screen",)" + screen_keys + R"(,"captureType":{"display":{}}})", "ok"},
      {R"({"type":"screen",)" + screen_keys + R"(,"captureType":"unknown"})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"type":"screen",)" + screen_keys + R"(,"captureType":{"unknown":null}})",
       "invalid type: null, expected a string"},
      {R"({"type":"screen",)" + screen_keys + R"(,"captureType":"tab"})",
       "unknown variant `tab`, expected one of `app`, `display`, `window`, `unknown`"},
      {R"({"type":"screen",)" + screen_keys + R"(,"captureType":{"app":null,"window":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"screen","id":"s","clientId":"c","streamId":"s","key":"k","captureId":"1","name":"n","showCursor":false,"hideCurrentApp":false,"captureType":"app"})",
       "missing field `video`"},
      // shape and text
      {R"({"type":"shape","id":"s","key":"k","name":"n","color":[255,0,0,255],"width":1,"height":1,"shapeType":"circle"})", "ok"},
      {R"({"type":"shape","id":"s","key":"k","name":"n","color":[1,0,0]})",
       "invalid length 3, expected an array of length 4"},
      {R"({"type":"shape","id":"s","key":"k","name":"n","color":[1,0,0,1,0]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"shape","id":"s","key":"k","name":"n","color":"red"})",
       "invalid type: string \"red\", expected an array of length 4"},
      {R"({"type":"shape","id":"s","key":"k","name":"n","color":[1,0,0,1],"width":1,"height":1,"shapeType":"square"})",
       "unknown variant `square`, expected `rectangle` or `circle`"},
      {R"({"type":"shape","id":"s","key":"k","name":"n","color":[1,0,0,1],"width":1,"height":1})",
       "missing field `shapeType`"},
      {R"({"type":"text","id":"t","key":"k","name":"n","text":"x","fontSize":"24"})",
       "invalid type: string \"24\", expected f32"},
      {R"({"type":"text","id":"t","key":"k","name":"n","text":"x","fontSize":24,"fontColor":[1,1,1,1],"width":0,"height":0})",
       "missing field `fontQuery`"},
      {R"({"type":"text","id":"t","key":"k","name":"n","text":"x","fontQuery":{"stretch":"normal","style":"normal","familyName":"Inter"}})",
       "missing field `weight`"},
      // banner as a source
      {R"({"type":"banner","type":"banner","id":"b","key":"k","content":"c","width":1,"height":1,"sortOrder":0,"bannerType":"ticker"})",
       "duplicate field `type`"},
      {R"(["banner","b","k","c",1,1,0,"ticker"])", "ok"},
  };
  // EXPECT keeps the loop going, and the input is printed because rows have no name of their own.
  for (const auto& r : rows) {
    const std::string got = content_outcome<Source>(r.input);
    // For broken syntax only the six characters "parse:" are compared, so the parser's own wording
    // and position details may change without failing the row. The other messages are compared in
    // full.
    if (r.want == "parse")
      EXPECT_EQ(got.substr(0, 6), "parse:") << r.input;
    else
      EXPECT_EQ(got, r.want) << r.input;
  }
}

// Covers meanings that the golden texts alone do not settle: ignored tags, false against null,
// empty against absent, number widening, the moment of reading and values that cannot be read
// back.
TEST(StudioJsonSources, ReadValuesKeepTheirMeaning) {
  // A banner by itself accepts any "type" and is written back with "type":"banner".
  auto banner = content_value<BannerSource>(
      R"({"type":"ticker","id":"b","key":"k","content":"c","width":1,"height":1,)"
      R"("sortOrder":0,"bannerType":"banner"})");
  // The kind of banner follows "bannerType"; the "ticker" given under "type" has no influence on
  // it.
  EXPECT_EQ(banner.banner_type, BannerType::Banner);
  // The expected start, {"type":"banner", is exactly 16 characters long, hence the length passed
  // to substr. A longer literal needs a new length.
  EXPECT_EQ(text_of(banner).substr(0, 16), R"({"type":"banner")");

  // "isExtra": false is kept apart from absent; null is absent.
  auto d = content_value<Source>(
      R"({"type":"devices","id":"d","key":"k","name":"n","clientId":"c","streamId":"s",)"
      R"("isExtra":false})");
  // Comparing with an explicit optional tells a stored false from an empty one; testing the value
  // for truth would treat both alike.
  EXPECT_EQ(d.get_if<DevicesSource>()->is_extra, std::optional<bool>(false));
  d = content_value<Source>(
      R"({"type":"devices","id":"d","key":"k","name":"n","clientId":"c","streamId":"s",)"
      R"("isExtra":null})");
  EXPECT_EQ(d.get_if<DevicesSource>()->is_extra, std::nullopt);

  // "badges" absent and [] stay different.
  auto c = content_value<Source>(
      R"({"type":"comment","id":"c","key":"k","author":{"id":"a","name":"n"},"badges":[],)"
      R"("commentId":"x","commentType":"text","fragments":[],"platform":"youtube",)"
      R"("width":1,"height":1})");
  // Looks for the key in the rewritten text, so it covers both directions: the empty list must
  // survive reading as a present value and then be written again.
  EXPECT_NE(text_of(c).find(R"("badges":[])"), std::string::npos);

  // Whole numbers become floats: colours, font sizes, frame rates.
  auto s = content_value<Source>(
      R"({"type":"shape","id":"s","key":"k","name":"n","color":[255,0,0,255],"width":1,)"
      R"("height":1,"shapeType":"circle"})");
  // The components arrive as given: 255 becomes 255.0 and is neither scaled to 1.0 nor refused for
  // exceeding it.
  EXPECT_EQ(s.get_if<ShapeSource>()->color, (Rgba{255, 0, 0, 255}));

  // A comment read from JSON is stamped at reading, not at some earlier moment.
  const auto before = std::chrono::steady_clock::now();
  auto fresh = content_value<Source>(text_of(comment(false)));
  // Greater or equal, because two readings of the clock may fall on the same tick. A moment fixed
  // earlier, for instance once at program start, would be smaller and fail.
  EXPECT_GE(fresh.get_if<CommentSource>()->created_at, before);

  // A non-finite font size is written null, which the reader refuses.
  Source t = text_source();
  // JSON has no notation for infinity. The write still succeeds, so the loss shows up only when
  // the text is read again.
  t.get_if<TextSource>()->font_size = std::numeric_limits<float>::infinity();
  EXPECT_NE(text_of(t).find(R"("fontSize":null)"), std::string::npos);
  // The font size is a required number and null does not count as absent here, unlike the null
  // "isExtra" above, which an optional member accepts.
  EXPECT_EQ(content_outcome<Source>(text_of(t)), "invalid type: null, expected f32");
}

}  // namespace
