#include "internal/store/synthetic.h"

#include <gtest/gtest.h>

#include "internal/base/base.h"

namespace pel::store {
namespace {

TEST(Synthetic, ShortHashAndIds) {
  EXPECT_EQ(shortHash("abc"), "a9993e364706816aba3e");
  EXPECT_EQ(SyntheticID("export:shop", "k1"), "x-" + shortHash("export:shop|k1"));
  EXPECT_NE(SyntheticID("export:shop", "k1"), SyntheticID("export:shop2", "k1"));
  EXPECT_EQ(SyntheticID("a", "b").size(), 22u);
}

}  // namespace
}  // namespace pel::store
