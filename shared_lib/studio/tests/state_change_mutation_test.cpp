// Edit records arrive from peers: mutated records must read as an operation or fail with an
// error, never crash, and whatever is read must be written and read back unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shared_lib/studio/state_change.hpp"
#include "state_change_samples.hpp"

#ifndef EDIT_MUTATION_COUNT
// Both randomized tests run this many rounds, and a build that defines the macro beforehand sets
// its own count. StructuralDamage also derives its floor from it: 20000 / 20 asks for more than
// 1000 readable records.
#define EDIT_MUTATION_COUNT 20000
#endif

namespace shared_lib::studio {
namespace {

namespace pj = platform::json;

std::vector<std::string> seeds() {
  std::vector<std::string> s;
  for (auto& g : edit_samples::one_of_each()) s.push_back(std::move(g.text));
  for (auto& g : edit_samples::filled_variants()) s.push_back(std::move(g.text));
  return s;
}

// Tokens are spliced in at arbitrary byte offsets, so whole values stand beside loose brackets and
// half entries. 66 is the last operation index and 67 the first one past the end. 4294967296 is
// one more than a u32 holds, 1e39 is too large for a 32-bit float, and \xff is a byte that cannot
// occur in UTF-8.
const std::vector<std::string> kTokens = {"null",
                                          "true",
                                          "false",
                                          "0",
                                          "-1",
                                          "1.5",
                                          "1e39",
                                          "-0",
                                          "4294967296",
                                          "18446744073709551615",
                                          "-9223372036854775808",
                                          "\"\"",
                                          "\"x\"",
                                          "\"type\"",
                                          "\"setNodeAlpha\"",
                                          "\"removeNode\"",
                                          "[]",
                                          "{}",
                                          "[null]",
                                          "{\"type\":\"blur\"}",
                                          "66",
                                          "67",
                                          ",",
                                          ":",
                                          "\"id\":\"d\",",
                                          "[",
                                          "]",
                                          "{",
                                          "}",
                                          "\"\\u0000\"",
                                          "\"\\ud800\"",
                                          "\"type\":5,",
                                          "\"type\":\"group\",",
                                          "\xff"};

// The pool must not be empty, since the index is a remainder by its size. The value is returned as
// a copy, so later edits to the record leave the pool as it was.
pj::Value random_value(std::mt19937_64& rng, const std::vector<pj::Value>& pool) {
  return pool[rng() % pool.size()];
}

// Replaces, drops or adds one entry somewhere in the tree.
void mutate_value(pj::Value& v, std::mt19937_64& rng, const std::vector<pj::Value>& pool,
                  int depth = 0) {
  // Two times in three the edit goes down a level, provided the chosen child is a container. The
  // depth limit bounds the recursion even when pool values have been nested into one another.
  const bool descend = depth < 8 && rng() % 3 != 0;
  if (v.is_object() && !v.as_object().empty()) {
    auto& o = v.as_object();
    auto it = o.begin();
    std::advance(it, static_cast<long>(rng() % o.size()));
    if (descend && (it->second.is_object() || it->second.is_array())) {
      mutate_value(it->second, rng, pool, depth + 1);
      return;
    }
    switch (rng() % 4) {
      case 0:
        o.erase(it);
        return;
      case 1:
        // Only three names are possible, so a second edit can overwrite an earlier extra entry. An
        // unknown key should not stop a record from being read.
        o["extra" + std::to_string(rng() % 3)] = random_value(rng, pool);
        return;
      case 2:
        // Wraps the value in a one-element array, so 5 becomes [5]: the content stays plausible
        // while its type is wrong.
        it->second = pj::Value(pj::Value::Array{it->second});
        return;
      default:
        it->second = random_value(rng, pool);
        return;
    }
  }
  if (v.is_array() && !v.as_array().empty()) {
    auto& a = v.as_array();
    // The reference e must not be used after pop_back or push_back, which can remove or move the
    // element. Each case therefore returns at once.
    auto& e = a[rng() % a.size()];
    if (descend && (e.is_object() || e.is_array())) {
      mutate_value(e, rng, pool, depth + 1);
      return;
    }
    switch (rng() % 3) {
      case 0:
        a.pop_back();
        return;
      case 1:
        a.push_back(random_value(rng, pool));
        return;
      default:
        e = random_value(rng, pool);
        return;
    }
  }
  // Scalars and empty containers end up here, and so can the root. A whole record may turn into a
  // number or null, which is why the caller checks is_object() before building the array form.
  v = random_value(rng, pool);
}

// Byte-level damage: cut, splice a token in, repeat a stretch, flip a byte.
std::string mutate_text(std::string s, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  // The emptiness check protects the remainder below: an erase can remove the last bytes, and a
  // size of zero would then be the divisor.
  for (int i = 0; i < edits && !s.empty(); ++i) {
    std::size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0:
        s.erase(at, 1 + rng() % 8);
        break;
      case 1:
        s.insert(at, kTokens[rng() % kTokens.size()]);
        break;
      case 2: {
        std::size_t len = 1 + rng() % 24;
        // Both calls stop at the end of the string. With "abc", at 1 and len 5, substr gives "bc"
        // and the result is "abcbc".
        s.insert(at, s.substr(at, len));
        break;
      }
      default:
        s[at] = static_cast<char>(rng() % 256);
        break;
    }
  }
  return s;
}

// A read that succeeds must survive being written and read again.
void check_read(std::string_view text, std::size_t& read_ok) {
  auto content = pj::Content::parse(text);
  // Text that the parser refuses is an accepted outcome, so nothing is asserted about it.
  if (!content) return;
  auto change = pj::from_content<StateChange>(content->root());
  if (!change) {
    EXPECT_FALSE(change.error().message().empty());
    return;
  }
  ++read_ok;
  std::string written = pj::to_text(*change);
  auto again = pj::Content::parse(written);
  // A fatal assertion leaves only this helper, so the calling loops have to look at
  // HasFatalFailure() themselves.
  ASSERT_TRUE(again) << written;
  auto back = pj::from_content<StateChange>(again->root());
  ASSERT_TRUE(back) << text << " -> " << written << ": " << back.error().message();
  EXPECT_EQ(*back, *change) << text << " -> " << written;
}

TEST(EditRecordMutation, StructuralDamage) {
  // A fixed seed with plain remainders, rather than a standard distribution, gives the same draws
  // on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  const auto texts = seeds();
  std::vector<pj::Value> originals;
  std::vector<pj::Value> pool = {
      pj::Value(),        pj::Value(true), pj::Value(0),  pj::Value(-1),  pj::Value(4294967296ull),
      pj::Value(1.5),     pj::Value(1e39), pj::Value(""), pj::Value("x"), pj::Value::array(),
      pj::Value::object()};
  for (const auto& t : texts) {
    auto v = pj::Value::parse(t);
    ASSERT_TRUE(v);
    originals.push_back(*v);
    // Pieces of real records make damage that gets past the first checks.
    if (v->is_object())
      for (const auto& [k, x] : v->as_object()) pool.push_back(x);
  }
  std::size_t read_ok = 0;
  for (int i = 0; i < EDIT_MUTATION_COUNT; ++i) {
    // This is a copy, so the damage of one round does not carry over into the next.
    pj::Value v = originals[rng() % originals.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) mutate_value(v, rng, pool);
    std::string text = v.dump();
    // Some as the array form: tag first, then the values.
    if (rng() % 4 == 0 && v.is_object()) {
      // {"id":"n","type":"removeNode"} becomes ["removeNode","n"]. The values follow the iteration
      // order of the object, which need not be the field order the reader expects. If an edit
      // dropped the tag, the size check keeps the first value from getting a leading comma.
      std::string array = "[";
      if (const pj::Value* tag = v.find("type")) array += tag->dump();
      for (const auto& [k, x] : v.as_object())
        if (k != "type") array += (array.size() > 1 ? "," : "") + x.dump();
      text = array + "]";
    }
    check_read(text, read_ok);
    if (HasFatalFailure()) return;
  }
  RecordProperty("read", static_cast<int>(read_ok));
  // The damage leaves a fair share readable, so the write-back check has work to do.
  EXPECT_GT(read_ok, static_cast<std::size_t>(EDIT_MUTATION_COUNT / 20));
}

TEST(EditRecordMutation, TextDamage) {
  std::mt19937_64 rng(77);
  const auto texts = seeds();
  std::size_t read_ok = 0;
  for (int i = 0; i < EDIT_MUTATION_COUNT; ++i) {
    std::string text = mutate_text(texts[rng() % texts.size()], rng);
    check_read(text, read_ok);
    if (HasFatalFailure()) return;
  }
  RecordProperty("read", static_cast<int>(read_ok));
  // One readable record is enough here, because byte damage can break the JSON syntax before any
  // field is looked at.
  EXPECT_GT(read_ok, 0u);
}

TEST(EditRecordMutation, DeepNestingIsRefused) {
  // The brackets are opened 100000 times and not closed. The parser has to come back with an error
  // instead of using up the stack on the nesting.
  std::string deep = R"({"type":"setNodeEffects","id":"n","key":"k","effects":)";
  for (int i = 0; i < 100000; ++i) deep += "[";
  auto content = pj::Content::parse(deep);
  EXPECT_FALSE(content);
}

}  // namespace
}  // namespace shared_lib::studio
