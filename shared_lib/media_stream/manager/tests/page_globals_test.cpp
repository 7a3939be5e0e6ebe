// The lower-thirds page's interface: the props written from the overlay state and the script that
// hands them to the page.
#include <gtest/gtest.h>

#include "shared_lib/media_stream/manager/operations.hpp"

namespace shared_lib::media_stream::state {
namespace {

namespace studio_source = studio::source;

// The whole string is compared, so the leading newline, the sixteen-space indent and the closing
// newline with twelve spaces all count. The props go in verbatim, without quoting or escaping, so
// the caller must pass finished JSON. The window property is set before the event is dispatched,
// so a listener that reads it during the event already finds the new props.
TEST(PageGlobals, TheScriptIsTheFixedTextAroundTheProps) {
  EXPECT_EQ(page_globals_script(R"j({"banner":{"content":"Hello"}})j"),
            "\n                var props = {\"banner\":{\"content\":\"Hello\"}};"
            "\n                window['__QUORVINTA_INITIAL_STATE__'] = props;"
            "\n                var event = new CustomEvent('__QUORVINTA_STATE__', { detail: props });"
            "\n                window.dispatchEvent(event);"
            "\n            ");
}

// Sets four fields and leaves the others at their defaults. Four rows of the table below depend on
// those defaults: type "text", platform "customrtmp", no fragments and no badges key.
studio::CommentOverlay bare_comment() {
  studio::CommentOverlay c;
  c.author_name = "Ann";
  c.primary_color = "rgb(1, 2, 3)";
  c.font_color = "rgb(0, 0, 0)";
  c.font_name = "Inter";
  return c;
}

// The props are compared as exact text, so key order matters: keys come out alphabetically at each
// level, and an overlay part that is not set is left out instead of being written as null.
TEST(PageGlobals, PropsTable) {
  BrowserSourceState banner_only;
  banner_only.banner = studio::BannerOverlay{"Hello", "rgb(1, 2, 3)", "rgb(0, 0, 0)", "Inter"};

  BrowserSourceState ticker_right, ticker_left;
  // The one-letter values show which member lands under which key: "p" becomes primaryColor, "f"
  // fontColor and "n" fontName. The closing flag gives direction "right" when true and "left" when
  // false.
  ticker_right.ticker = studio::TickerOverlay{"T", "p", "f", "n", true};
  ticker_left.ticker = studio::TickerOverlay{"T", "p", "f", "n", false};

  BrowserSourceState bare;
  bare.comment = bare_comment();

  BrowserSourceState empty_badges;
  empty_badges.comment = bare_comment();
  // A list that is set but empty is not the same as no list: this one yields "badges":[], while
  // the bare comment has no such key.
  empty_badges.comment->badges = std::vector<studio::CommentBadge>{};

  BrowserSourceState emote;
  emote.comment = bare_comment();
  emote.comment->fragments = {studio_source::comment_fragment::Emote{"https://e.example/1.png", "wave", std::nullopt}};

  BrowserSourceState both = banner_only;
  both.comment = bare_comment();

  // The expected texts need the "j" delimiter, because a value such as "rgb(1, 2, 3)" contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  const struct {
    const char* name;
    BrowserSourceState state;
    std::string props;
  } cases[] = {
      {"banner only", banner_only,
       R"j({"banner":{"content":"Hello","fontColor":"rgb(0, 0, 0)","fontName":"Inter","primaryColor":"rgb(1, 2, 3)"}})j"},
      {"ticker right", ticker_right,
       R"j({"ticker":{"content":"T","direction":"right","fontColor":"f","fontName":"n","primaryColor":"p"}})j"},
      {"ticker left", ticker_left,
       R"j({"ticker":{"content":"T","direction":"left","fontColor":"f","fontName":"n","primaryColor":"p"}})j"},
      {"bare comment", bare,
       R"j({"comment":{"authorName":"Ann","commentType":"text","fontColor":"rgb(0, 0, 0)","fontName":"Inter",)j"
       R"j("fragments":[],"platform":"customrtmp","primaryColor":"rgb(1, 2, 3)"}})j"},
      {"empty badges", empty_badges,
       R"j({"comment":{"authorName":"Ann","badges":[],"commentType":"text","fontColor":"rgb(0, 0, 0)",)j"
       R"j("fontName":"Inter","fragments":[],"platform":"customrtmp","primaryColor":"rgb(1, 2, 3)"}})j"},
      {"emote without the animated flag", emote,
       R"j({"comment":{"authorName":"Ann","commentType":"text","fontColor":"rgb(0, 0, 0)","fontName":"Inter",)j"
       R"j("fragments":[{"alt":"wave","type":"emote","url":"https://e.example/1.png"}],"platform":"customrtmp",)j"
       R"j("primaryColor":"rgb(1, 2, 3)"}})j"},
      {"comment and banner", both,
       R"j({"banner":{"content":"Hello","fontColor":"rgb(0, 0, 0)","fontName":"Inter","primaryColor":"rgb(1, 2, 3)"},)j"
       R"j("comment":{"authorName":"Ann","commentType":"text","fontColor":"rgb(0, 0, 0)","fontName":"Inter",)j"
       R"j("fragments":[],"platform":"customrtmp","primaryColor":"rgb(1, 2, 3)"}})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(studio::overlay_props_json(c.state), c.props) << c.name;
}

// Text from a comment stays inside the JSON string: the script's own statements are unchanged.
TEST(PageGlobals, HostileTextStaysData) {
  BrowserSourceState s;
  s.banner = studio::BannerOverlay{"'; alert(1); var x='\n</script>\u2028", "p", "f", "n"};
  const std::string script = page_globals_script(studio::overlay_props_json(s));
  // Inside the raw literal, \n is a backslash and an n, so this matches only if the newline in the
  // content was escaped.
  EXPECT_NE(script.find(R"j(var props = {"banner":{"content":"'; alert(1); var x='\n</script>)j"), std::string::npos)
      << script;
  // The search starts at 1 to skip the newline that opens the script. The next real newline must
  // then be the one before the window assignment, so the content added no line of its own.
  EXPECT_EQ(script.find('\n', 1), script.find("\n                window['__QUORVINTA_INITIAL_STATE__']"));
}

}  // namespace
}  // namespace shared_lib::media_stream::state
