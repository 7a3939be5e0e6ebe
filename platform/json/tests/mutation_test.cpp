// Corrupted documents: every one gives an error or a value, never a crash.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "sample_records.hpp"

#ifndef JSON_MUTATION_COUNT
// Stands only when the build defines no count of its own.
#define JSON_MUTATION_COUNT 100000
#endif

namespace pj = platform::json;
using namespace sample;

namespace {

// The three crops and the three messages each hold a different alternative, so edits reach several
// tagged forms, and the escapes and non-ASCII letters put multi-byte sequences in their way.
std::string seed_document() {
  Document d;
  for (int i = 0; i < 3; ++i) {
    Tile t;
    t.id = "tile\"" + std::to_string(i) + "\u00e9";
    t.video_url = "http://x/\n" + std::to_string(i);
    // Starts at the largest u32, 4294967295, and counts down, so one added digit takes the value
    // out of range.
    t.sort_order = 4294967295u - static_cast<std::uint32_t>(i);
    t.alpha = 0.1f * static_cast<float>(i);
    // For i = 0 this is negative zero and for i = 2 about -2e-7, so the seed holds signed and very
    // small numbers.
    t.volume = -1e-7 * i;
    t.size = Size{1920, 1080};
    t.tags = {"a", "b"};
    t.color = {1, 0.5f, 0.25f, 1e-7f};
    d.tiles["id" + std::to_string(i)] = t;
  }
  d.crops["c1"] = Crop{Crop::Move{1, 2}};
  d.crops["c2"] = Crop{Size{3, 4}};
  d.crops["c3"] = Crop{Banner{"b", 5}};
  d.by_side[Side::Left] = 1;
  d.messages = {Message{Size{1, 2}}, Message{Single{"s"}}, Message{Message::Ping{}}};
  return pj::to_text(d);
}

const char* const kFragments[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800",
                                  "null", "true", "-", "0", "1e999", "-0", "18446744073709551616",
                                  "\"type\"", "\"move\"", "\xC3", "\xFF", "\x01", " ", "1.",
                                  "{\"type\":5}", "[[[[[[[["};

}  // namespace

TEST(Mutation, CorruptedDocumentsNeverCrash) {
  const std::string seed = seed_document();
  ASSERT_TRUE(pj::from_text<Document>(seed)) << seed;
  // A fixed seed makes each run walk the same documents, so a failure can be repeated.
  std::mt19937 rng(0x5eed);
  int values = 0, errors = 0;
  for (int i = 0; i < JSON_MUTATION_COUNT; ++i) {
    std::string doc = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A cut at 0 or an erase can leave nothing, and the next draw would then take a remainder by
    // zero. The empty text is still parsed below.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t at = rng() % doc.size();
      switch (rng() % 5) {
        case 0: doc[at] = static_cast<char>(rng() & 0xFF); break;
        case 1: doc.erase(at, 1 + rng() % 8); break;
        case 2: doc.insert(at, kFragments[rng() % std::size(kFragments)]); break;
        case 3: doc.resize(at); break;
        case 4: {
          const std::size_t from = rng() % doc.size();
          // `substr` returns a copy, so the insertion never reads from the string it is changing.
          doc.insert(at, doc.substr(from, rng() % 32));
          break;
        }
      }
    }
    auto content = pj::Content::parse(doc);
    auto value = pj::Value::parse(doc);
    // A value tree refuses a key given twice, which content keeps for its readers to refuse.
    ASSERT_EQ(content && !content->root().repeated_key(), static_cast<bool>(value)) << doc;
    if (value) {
      // Both trees print the same value tree.
      ASSERT_EQ(content->root().to_value()->dump(), value->dump());
      auto from_content = pj::from_content<Document>(*content);
      // Run but not compared: the two readers may name different errors, and `{"dark":{}}` for an
      // enumeration is read from content only.
      auto from_value = pj::from_value<Document>(*value);
      if (from_content) {
        ++values;
        // What was read writes and reads back unchanged.
        auto again = pj::from_text<Document>(pj::to_text(*from_content));
        ASSERT_TRUE(again) << pj::to_text(*from_content);
        ASSERT_EQ(*again, *from_content);
      } else {
        ++errors;
        ASSERT_FALSE(from_content.error().message().empty());
      }
      (void)from_value;
      (void)pj::from_content<Crop>(*content);
      (void)pj::from_content<Message>(*content);
    } else {
      ++errors;
      ASSERT_NE(value.error().message().find(" at line "), std::string::npos) << value.error().message();
    }
    (void)pj::from_text<Crop>(doc);
  }
  // Both counters must move, or the loop would have checked only one kind of outcome.
  EXPECT_GT(values, 0);
  EXPECT_GT(errors, 0);
}
