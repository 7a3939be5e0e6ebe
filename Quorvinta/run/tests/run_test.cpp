// The process set-up's pure parts: the logging filter chosen from the environment, the
// system information captured at start-up, and the shell configuration.
#include "Quorvinta/run/run.hpp"

#include "platform/shell/shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace Quorvinta::run {
namespace {

TEST(LogFilter, ValidTextIsKeptAnythingElseGetsTheDefault) {
  const std::string fallback = default_log_filter();
  // The filter's exact text is left open: what is pinned is that the default, whatever else it
  // holds, logs the application's own target at debug.
  EXPECT_NE(fallback.find("Quorvinta::app=debug"), std::string::npos);
  struct Case {
    const char* value;
    std::string expected;
  };
  // Not UTF-8: stray bytes, an overlong form, a surrogate, a sequence cut short.
  const std::string invalid = "info,\xff\xfe";
  // The bytes e2 82 are the first two of e2 82 ac, the euro sign that the last case accepts whole,
  // so a check that looked only at lead bytes would pass the cut sequence and fail here.
  for (const auto& c :
       {Case{nullptr, fallback}, Case{"info", "info"}, Case{"", fallback}, Case{invalid.c_str(), fallback},
        Case{"info,\xc0\x80", fallback}, Case{"info,\xed\xa0\x80", fallback}, Case{"info,\xe2\x82", fallback},
        Case{"warn,Quorvinta=\xc3\xa9", "warn,Quorvinta=\xc3\xa9"},
        Case{"warn,Quorvinta=\xe2\x82\xac", "warn,Quorvinta=\xe2\x82\xac"}}) {
    EXPECT_EQ(log_filter_for(c.value), c.expected) << (c.value == nullptr ? "unset" : c.value);
  }
}

TEST(SystemInfo, LocaleFromThePreferredLanguages) {
  struct Case {
    std::vector<std::string> languages;
    std::string locale;
  };
  // The encoding and the modifier are dropped and the underscore becomes a hyphen: "sr_RS@latin"
  // gives "sr-RS". "C", "C.UTF-8" and "POSIX" name no language, so they are passed over, and a
  // list with nothing else gives "en-US".
  for (const auto& c : {Case{{"de_CH.UTF-8", "de_CH", "de", "C"}, "de-CH"}, Case{{"C.UTF-8", "C"}, "en-US"},
                        Case{{}, "en-US"}, Case{{"POSIX", "sr_RS@latin", "sr"}, "sr-RS"}}) {
    EXPECT_EQ(app::locale_from_languages(c.languages), c.locale);
  }
}

TEST(SystemInfo, TheOffsetIsEastOfUtc) {
  const char* old = std::getenv("TZ");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC-1", 1);
  ::tzset();
  auto info = app::capture_system_info();
  // POSIX counts TZ offsets west of UTC as positive, so "UTC-1" is one hour east: +3600 seconds.
  EXPECT_EQ(info.timezone_offset_secs, 3600);
  EXPECT_EQ(info.target_os, "Unsupported");
  if (old != nullptr) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(ShellConfig, TheMainWindowIs1400By900) {
  auto config = platform::shell::parse_config(shell_config_json());
  ASSERT_TRUE(config);
  // The ASSERT forms end the test here, as front() on an empty list would be undefined.
  ASSERT_EQ(config->windows.size(), 1u);
  const auto& main = config->windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 1400);
  EXPECT_EQ(main.height, 900);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_EQ(config->identifier, "com.quorvinta.staging");
}

}  // namespace
}  // namespace Quorvinta::run
