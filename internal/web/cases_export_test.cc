#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "internal/base/clock.h"
#include "internal/cases/testutil.h"
#include "internal/web/case_index.h"
#include "internal/web/cases_index_testutil.h"
#include "internal/web/impl.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers
using cases::testutil::ScopedTZ;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(PEL_TESTDATA) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CaseSheet : CaseRoutes {
  Response Export(const std::string& query = "") {
    Response w = f.Do(Own("GET", "/export/cases" + query));
    w.CollectStream();
    return w;
  }
  // The cases of the golden file: every column rule, quoting and the cells
  // a spreadsheet would take for formulas.
  void Fill() {
    Make(People());
    Serve(Index({
        Case("sr:100", At(2024, 3, 1, 9, 5),
             [&](cases::Case& c) {
               c.Sender = b.person["karim"];
               c.Fields.SR = "100";
               c.Fields.SRText = "SR 100";
               c.Fields.Barcode = "5150201AA0036";
               c.Fields.BarcodeText = "5150201 AA 0036";
               c.Unit = {"250L", "0201", "AA", "0036"};
               c.UnitOK = true;
               c.Model = "RT 255 Ltr";
               c.Type = "Cooling";
               c.Finding = "Gas leak";
               c.Fields.Problem = "=1+1";
               c.Fields.Details = "door, \"torn\"";
               c.Center = "dhaka north";
               c.Fields.ExpertID = "E1";
               c.Fields.Sold = SoldOn(2024, 1, 21);
               c.Fields.SalesText = "21/1/24";
               c.Days = 40;
               c.Fields.Warranty = "yes";
               c.Fields.WarrantyText = "Yes";
               c.Fields.FDD = "FDD-7";
               c.Fields.Corporate = "Hotel Sonar";
               c.Videos = 1;
               c.Files = 2;
               c.Posts = {1, 2};
               c.OnUnit = 2;
               c.Burst = 1;
               c.BurstSize = 3;
               c.Status = "with-ri";
               c.Note = "He'll call back";
               c.AlsoTypes = {"Noise", "Door"};
               c.Fields.Extra = {"Colour: red", "Floor: 2"};
               c.Notes = {"The barcode starts with 0."};
             }),
        Case("sr:101", At(2024, 3, 1, 9, 20),
             [&](cases::Case& c) {
               c.Sender = b.person["karim"];
               c.Fields.SR = "101";
               c.Type = "Cooling";
               c.TypeByHand = true;
               c.Fields.Problem = "-x";
               c.Fields.Details = "+3.5";
               c.Fields.SalesText = "last year";
               c.Unit.Model = "250L";  // from the model line: the batch's second Cooling 250L
               c.Fields.ExpertID = "E1";
               c.Photos = 0;
               c.MaybeSame = {"sr:100"};
               c.Conflicts = {"Barcode: 1 or 2", "Centre: a or b"};
               c.Checked = true;
               c.Burst = 1;
               c.BurstSize = 3;
               c.Note = "-5";
               c.Status = "nonsense";
             }),
        Case("msg:g/s1", At(2024, 3, 1, 9, 40),
             [&](cases::Case& c) {
               c.Sender = "me";
               c.Fields.SR.clear();
               c.Chat = kH;
               c.Type = std::string(cases::kNotSorted);
               c.Fields.Problem = "@x";
               c.Fields.CSM = "x";
               c.Center = " spaced";
               c.Fields.FDD = " 12";
               c.Note = "\tx";
               c.Fields.Extra = {"\rx"};
               c.Burst = 1;
               c.BurstSize = 3;
               c.Photos = 3;
             }),
        Case("sr:200", At(2024, 2, 10, 18, 0),
             [](cases::Case& c) {
               c.Sender = "";
               c.Fields.SR = "200";
               c.Fields.Problem = "+x, and \"quoted\"";
               c.Note = "line one\nline two";
               c.Photos = 1;
               c.Unsaved = 2;
             }),
    }));
  }
};

TEST_F(CaseSheet, GoldenFile) {
  ScopedTZ tz("Asia/Dhaka");
  base::ScopedClock clock([] { return At(2024, 3, 5, 14, 22); });
  Fill();
  Response w = Export("?page=9&sort=oldest");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.Header("Content-Disposition"), "attachment; filename=\"Complaint cases 2024-03-05 1422.csv\"");
  EXPECT_EQ(w.body, golden("cases.csv"));
}

TEST_F(CaseSheet, SelectionFollowsTheFilter) {
  ScopedTZ tz("Asia/Dhaka");
  Fill();
  const std::string head = golden("cases.csv").substr(0, golden("cases.csv").find('\n') + 1);
  // Nothing matched: the byte-order mark and the titles only.
  EXPECT_EQ(Export("?model=Nothing").body, head);
  // With once on every matched case is still written, column 29 as before.
  EXPECT_EQ(Export("?once=1").body, golden("cases.csv"));
  EXPECT_EQ(Export("?chat=" + kH).body.substr(head.size()).substr(0, 17), "2024-03-01 09:40,");
}

TEST_F(CaseSheet, AFailedIndexIsPlainText) {
  ScopedTZ tz("Asia/Dhaka");
  Serve({});
  cases_->fail = true;
  f.srv.impl().cases.forget();
  Response w = Export();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, std::string(kReadFailed) + "\n");
}

TEST_F(CaseSheet, CaseMessagesForChatCopies) {
  ScopedTZ tz("Asia/Dhaka");
  Serve(Index({Case("sr:1", At(2024, 3, 1),
                    [](cases::Case& c) {
                      c.Fields.SR = "12345678";
                      c.Fields.Barcode = "5150201AA0036";
                      c.Evidence = {{7, "post"}, {9, "photo"}, {7, "repost"}};
                    }),
               Case("msg:g/s", At(2024, 3, 2), [](cases::Case& c) {
                 c.Fields.SR.clear();
                 c.Evidence = {{3, "post"}};
               })}));
  const base::Context ctx;
  auto [ids, title] = f.srv.impl().cases.messageIDs(ctx, "sr:1");
  EXPECT_EQ(ids, (std::vector<int64_t>{7, 9, 7}));
  EXPECT_EQ(title, "Case SR 12345678 5150201AA0036");
  std::tie(ids, title) = f.srv.impl().cases.messageIDs(ctx, "msg:g/s");
  EXPECT_EQ(ids, (std::vector<int64_t>{3}));
  EXPECT_EQ(title, "Case");
  std::tie(ids, title) = f.srv.impl().cases.messageIDs(ctx, "sr:nope");
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(title, "");
  cases_->fail = true;
  f.srv.impl().cases.forget();
  std::tie(ids, title) = f.srv.impl().cases.messageIDs(ctx, "sr:1");
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(title, "");
}

TEST_F(CaseSheet, ChatCopyOfACase) {
  ScopedTZ tz("Asia/Dhaka");
  base::ScopedClock clock([] { return At(2024, 3, 5, 14, 22); });
  Table fx = People();
  fx.msgs = {Msg("form", kG, "karim", At(2024, 3, 1, 9), "SR: 12345678"),
             Msg("other", kG, "rina", At(2024, 3, 1, 9, 1), "not on the case"),
             Msg("later", kH, "rina", At(2024, 3, 2, 9), "about 12345678")};
  Make(fx);
  Serve(Index({Case("sr:12345678", At(2024, 3, 1, 9), [&](cases::Case& c) {
    c.Fields.SR = "12345678";
    c.Evidence = {{b.msg["later"], "mention"}, {b.msg["form"], "post"}};
  })}));
  Response w = f.Do(Own("GET", "/export?case=sr:12345678&format=csv&chats=" + kH));
  w.CollectStream();
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.Header("Content-Disposition"), "attachment; filename=\"Case SR 12345678 2024-03-05 1422.csv\"");
  EXPECT_NE(w.body.find("SR: 12345678"), std::string::npos);
  EXPECT_NE(w.body.find("about 12345678"), std::string::npos);  // no other key narrows the case's messages
  EXPECT_EQ(w.body.find("not on the case"), std::string::npos);
  EXPECT_LT(w.body.find("SR: 12345678"), w.body.find("about 12345678"));  // in time order
}

}  // namespace
}  // namespace pel::web
