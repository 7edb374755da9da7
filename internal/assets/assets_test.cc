#include "internal/assets/assets.h"

#include <gtest/gtest.h>

namespace pel::assets {
namespace {

TEST(Assets, IndexPageAndSortedTable) {
  const File* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  EXPECT_EQ(index->etag.front(), '"');
  EXPECT_EQ(index->etag.size(), 22u);
  EXPECT_EQ(index->data.data()[index->data.size()], '\0') << "each file ends in a NUL past its bytes";
  auto files = Files();
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  EXPECT_EQ(Find("nothing.js"), nullptr);
  EXPECT_EQ(Find(""), nullptr);
  if (Built()) {
    bool script = false;
    for (const auto& f : files) script |= f.path.starts_with("assets/") && f.path.ends_with(".js");
    EXPECT_TRUE(script) << "a built interface has its script under assets/";
  }
}

}  // namespace
}  // namespace pel::assets
