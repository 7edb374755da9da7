// The column key of a label is worked out here and again in the pages, which
// show a report's fields under the columns the server chose. Both read the same
// table of labels, so the two rules can't drift apart unnoticed.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "internal/base/json.h"
#include "internal/web/posts/rules.h"

namespace pel::web {
namespace {

TEST(PostLines, LabelKeysTableSharedWithThePages) {
  std::ifstream in(std::string(PEL_TESTDATA) + "/label_keys.json", std::ios::binary);
  ASSERT_TRUE(in) << "label_keys.json";
  const base::Json rows = base::Json::parse(in);
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at("case").get<std::string>());
    EXPECT_EQ(labelKey(row.at("label").get<std::string>()), row.at("key").get<std::string>());
  }
}

}  // namespace
}  // namespace pel::web
