#include <gtest/gtest.h>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"

namespace pel::cases {
namespace {

const Parser& builtinParser() {
  static const Parser p = NewParser(BuiltinFields());
  return p;
}

// The one form of a post made of the given lines and a fixed complete tail.
Fields form(const std::string& lines) {
  auto forms = builtinParser().ParseAll(lines + "\nExpert ID: 7\n");
  EXPECT_EQ(forms.size(), 1u) << lines;
  return forms.empty() ? Fields{} : forms.front();
}

TEST(MergeFields, Table) {
  struct {
    const char* label;
    std::vector<std::string> posts;  // the first post, then later ones
    std::string conflicts;           // joined with " | "
    std::string check;               // a member of the merged form, as "name=value"
  } cases[] = {
      {"same SR but for a full stop and case",
       {"SR: 1234567\nProblem: noise", "SR: 1234567.\nProblem: NOISE"},
       "",
       "problem=noise"},
      {"another SR: the first stays",
       {"SR: 1234567\nProblem: noise", "SR: 7654321\nProblem: noise"},
       "SR differs between posts: \u201C1234567\u201D / \u201C7654321\u201D. The first post's is used",
       "sr=1234567"},
      {"the same conflict on a third post is listed once",
       {"SR: 1234567\nProblem: noise", "SR: 7654321\nProblem: noise", "SR: 7654321\nProblem: noise"},
       "SR differs between posts: \u201C1234567\u201D / \u201C7654321\u201D. The first post's is used",
       "sr=1234567"},
      {"an empty field is filled",
       {"SR: 1234567\nProblem: noise", "SR: 1234567\nModel: X\nProblem: noise"},
       "",
       "model=X"},
      {"conflicts in field order",
       {"SR: 1234567\nModel: A\nCSM: Dhaka\nProblem: noise", "SR: 1234567\nModel: B\nCSM: Khulna\nProblem: leak"},
       "Service centre differs between posts: \u201CDhaka\u201D / \u201CKhulna\u201D. The first post's is used | "
       "Model line differs between posts: \u201CA\u201D / \u201CB\u201D. The first post's is used | "
       "Actual problem differs between posts: \u201Cnoise\u201D / \u201Cleak\u201D. The first post's is used",
       "model=A"},
      {"details repeated word for word add nothing",
       {"SR: 1234567\nProblem: noise\nDetails: fan touching", "SR: 1234567\nProblem: noise\nDetails: fan touching"},
       "",
       "details=fan touching"},
      {"details holding part of the case's add nothing",
       {"SR: 1234567\nProblem: noise\nDetails: fan touching cover", "SR: 1234567\nProblem: noise\nDetails: touching"},
       "",
       "details=fan touching cover"},
      {"new details are joined after a blank line",
       {"SR: 1234567\nProblem: noise\nDetails: fan", "SR: 1234567\nProblem: noise\nDetails: replaced"},
       "",
       "details=fan\n\nreplaced"},
      {"an unreadable sales date gives way to a readable one",
       {"SR: 1234567\nProblem: noise\nSales date: 31/02/2024", "SR: 1234567\nProblem: noise\nSales date: 01/03/2024"},
       "Sales date differs between posts: \u201C31/02/2024\u201D isn't a date it can read, so \u201C01/03/2024\u201D "
       "from a later post is used",
       "sales=01/03/2024"},
      {"a readable sales date stays",
       {"SR: 1234567\nProblem: noise\nSales date: 01/03/2024", "SR: 1234567\nProblem: noise\nSales date: 31/02/2024"},
       "Sales date differs between posts: \u201C01/03/2024\u201D / \u201C31/02/2024\u201D. The first post's is used",
       "sales=01/03/2024"},
      {"two texts of one date",
       {"SR: 1234567\nProblem: noise\nSales date: 01/03/2024", "SR: 1234567\nProblem: noise\nSales date: 1 March 2024"},
       "",
       "sales=01/03/2024"},
      {"two dates",
       {"SR: 1234567\nProblem: noise\nSales date: 01/03/2024", "SR: 1234567\nProblem: noise\nSales date: 02/03/2024"},
       "Sales date differs between posts: \u201C01/03/2024\u201D / \u201C02/03/2024\u201D. The first post's is used",
       "sales=01/03/2024"},
      {"two unreadable texts",
       {"SR: 1234567\nProblem: noise\nSales date: soon", "SR: 1234567\nProblem: noise\nSales date: later"},
       "Sales date differs between posts: \u201Csoon\u201D / \u201Clater\u201D. The first post's is used",
       "sales=soon"},
      {"the same unreadable text",
       {"SR: 1234567\nProblem: noise\nSales date: soon", "SR: 1234567\nProblem: noise\nSales date: Soon."},
       "",
       "sales=soon"},
      {"a later sales date fills an empty one",
       {"SR: 1234567\nProblem: noise", "SR: 1234567\nProblem: noise\nSales date: 02/03/2024"},
       "",
       "sales=02/03/2024"},
      {"warranty text",
       {"SR: 1234567\nProblem: noise\nWarranty: yes, 1 year", "SR: 1234567\nProblem: noise\nWarranty: no, expired"},
       "Warranty answer differs between posts: \u201Cyes, 1 year\u201D / \u201Cno, expired\u201D. The first post's is "
       "used | "
       "Within warranty differs between posts: \u201Cyes\u201D / \u201Cno\u201D. The first post's is used",
       "warranty=yes"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.label);
    Case c;
    c.Fields = form(t.posts.front());
    for (size_t i = 1; i < t.posts.size(); ++i) mergeFields(c, form(t.posts[i]));
    std::string conflicts;
    for (const auto& s : c.Conflicts) conflicts += (conflicts.empty() ? "" : " | ") + s;
    EXPECT_EQ(conflicts, t.conflicts);
    const std::string name = t.check.substr(0, t.check.find('=')), want = t.check.substr(t.check.find('=') + 1);
    const Fields& f = c.Fields;
    const std::string got = name == "sr"         ? f.SR
                            : name == "model"    ? f.Model
                            : name == "problem"  ? f.Problem
                            : name == "details"  ? f.Details
                            : name == "sales"    ? f.SalesText
                            : name == "warranty" ? f.Warranty
                                                 : "?";
    EXPECT_EQ(got, want);
  }
}

TEST(MergeFields, ListsAndSalesDate) {
  Case c;
  c.Fields.Extra = {"a"};
  c.Fields.Leftover = "SR: 1\nModel: X";
  c.Notes = {"n1"};
  Fields later;
  later.Extra = {"a", "b", "b"};
  later.Unsure = {"n1", "", "n2"};
  later.Leftover = "Model: X";
  later.SRText = "SR text";
  later.BarcodeText = "code text";
  mergeFields(c, later);
  EXPECT_EQ(c.Fields.Extra, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Notes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(c.Fields.Leftover, "SR: 1\nModel: X");  // held inside already
  EXPECT_EQ(c.Fields.SRText, "SR text");
  EXPECT_EQ(c.Fields.BarcodeText, "code text");
  later.Leftover = "SR: 2";
  later.SRText = "other";
  mergeFields(c, later);
  EXPECT_EQ(c.Fields.Leftover, "SR: 1\nModel: X\nSR: 2");
  EXPECT_EQ(c.Fields.SRText, "SR text");
  EXPECT_TRUE(c.Conflicts.empty());

  // The case takes the later text, date and how together.
  Case d;
  d.Fields.SalesText = "31/02/2024";
  Fields l2;
  l2.SalesText = "12/25/2024";
  const Sale s = parseSale(l2.SalesText);
  l2.Sold = s.when;
  l2.SalesHow = s.how;
  mergeFields(d, l2);
  EXPECT_EQ(d.Fields.Sold, s.when);
  EXPECT_EQ(d.Fields.SalesHow, "month-first");
}

}  // namespace
}  // namespace pel::cases
