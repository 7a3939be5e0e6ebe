// libFuzzer target: any input gives a value or an error from the parsers and the sample readers.
// Build and run: scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../tests/sample_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pj = platform::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto content = pj::Content::parse(text);
  auto value = pj::Value::parse(text);
  // The parsers agree on what is JSON, except that the value parser refuses a repeated key
  // itself, where the content parser keeps the text for its readers to refuse.
  const bool repeated = content && content->root().repeated_key().has_value();
  if (static_cast<bool>(value) != (static_cast<bool>(content) && !repeated)) __builtin_trap();
  if (content) {
    auto read = pj::from_content<sample::Document>(*content);
    if (read && repeated) __builtin_trap();
    (void)pj::from_content<sample::Crop>(*content);
    (void)pj::from_content<sample::Message>(*content);
  }
  if (value) {
    (void)pj::from_value<sample::Tile>(*value);
    auto d = pj::from_value<sample::Document>(*value);
    if (d) {
      auto again = pj::from_text<sample::Document>(pj::to_text(*d));
      if (!again || !(*again == *d)) __builtin_trap();
    }
  }
  (void)pj::from_text<sample::Crop>(text);
  (void)pj::from_text<sample::Versioned>(text);
  return 0;
}
