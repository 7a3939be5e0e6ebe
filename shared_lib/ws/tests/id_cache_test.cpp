// The received-id cache: duplicates within the last 100 distinct ids, eviction without refresh.
#include <gtest/gtest.h>

#include <string>

#include "shared_lib/ws/id_cache.hpp"

using shared_lib::ws::MessageIdCache;

TEST(MessageIdCache, NewIdThenDuplicate) {
  MessageIdCache cache;
  EXPECT_FALSE(cache.insert("a"));
  EXPECT_TRUE(cache.insert("a"));
  EXPECT_FALSE(cache.insert(""));  // the empty text is an id like any other
  EXPECT_TRUE(cache.insert(""));
}

TEST(MessageIdCache, HundredAndFirstEvictsTheOldest) {
  MessageIdCache cache;
  for (int i = 1; i <= 100; ++i) ASSERT_FALSE(cache.insert(std::to_string(i)));
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_TRUE(cache.insert("100"));
  EXPECT_FALSE(cache.insert("101"));  // evicts "1"
  EXPECT_FALSE(cache.insert("1"));    // new again; evicts "2"
  EXPECT_FALSE(cache.insert("2"));    // new again; evicts "3"
  EXPECT_FALSE(cache.insert("3"));
  EXPECT_TRUE(cache.insert("5"));
  EXPECT_EQ(cache.size(), 100u);
}

TEST(MessageIdCache, DuplicateDoesNotRefresh) {
  MessageIdCache cache;
  for (int i = 1; i <= 100; ++i) ASSERT_FALSE(cache.insert(std::to_string(i)));
  EXPECT_TRUE(cache.insert("1"));
  EXPECT_FALSE(cache.insert("101"));  // still evicts "1"
  EXPECT_FALSE(cache.insert("1"));
}
