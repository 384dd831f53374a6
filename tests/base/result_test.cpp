/*
 * Checks that a Result holds a value or an error sentence, and that wrapping an Error puts the new
 * context first.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail("odd number");
  return n / 2;
}

TEST(Result, CarriesValueOrSentence) {
  EXPECT_EQ(*half(8), 4);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message, "odd number");
  Status st = fail("open index", Error{"disk full"});
  EXPECT_EQ(st.error().message, "open index: disk full");
}

}  // namespace
}  // namespace korvel
