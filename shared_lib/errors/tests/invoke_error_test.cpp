/*
 * Compares the JSON of errors as exact text, for variants with a kind and for the graph variant
 * without one.
 */
#include <gtest/gtest.h>

#include "shared_lib/errors/invoke_error.hpp"

using namespace shared_lib::errors;

TEST(InvokeError, KindCarryingVariants) {
  auto e = ApplicationError::generic(ErrorCode::Error, "Failed to get receiver from oneshot channel",
                                     "OneShotWaiter");
  // The keys come out in alphabetical order, so "id" precedes "message" although it is assigned
  // after it.
  EXPECT_EQ(e.into_invoke_error().dump(),
            R"({"Generic":{"Error":{"errorCode":"Error","errorType":"Application","id":"OneShotWaiter",)"
            R"("message":"Failed to get receiver from oneshot channel"}}})");
  // The outer key is the folded tag Error, while errorCode keeps Unsupported.
  auto unsupported = ApplicationError::generic(ErrorCode::Unsupported, "x");
  EXPECT_EQ(invoke_error_value(unsupported).dump(),
            R"({"Generic":{"Error":{"errorCode":"Unsupported","errorType":"Application","id":null,"message":"x"}}})");
  // The source "cause" must not appear in the output, and the quote and newline are escaped by the
  // JSON writer.
  auto audio = ApplicationError::audio(ErrorCode::NotImplemented, "q\"\n", std::nullopt,
                                       make_source("cause"));
  EXPECT_EQ(invoke_error_value(audio).dump(),
            R"({"Audio":{"Error":{"errorCode":"NotImplemented","errorType":"Audio","id":null,"message":"q\"\n"}}})");
}

// An empty message stays as an empty string and is not turned into null, unlike a missing id.
TEST(InvokeError, GraphVariantHasNoKindLevel) {
  ApplicationError e = GraphError::make(ErrorCode::NotFound, "", "node-1");
  EXPECT_EQ(invoke_error_value(e).dump(),
            R"({"Graph":{"inner":{"errorCode":"NotFound","errorType":"Graph","id":"node-1","message":""}}})");
}
