#include <gtest/gtest.h>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"
#include "internal/cases/testutil.h"

namespace pel::cases {
namespace {

using namespace std::chrono;

TEST(ParseSale, Layouts) {
  struct {
    const char* in;
    const char* day;  // "" for no date
    const char* how;
  } cases[] = {
      {"05-Mar-2024", "2024-03-05", ""},     // 1
      {"5-Mar-2024", "2024-03-05", ""},      // 2
      {"05-Mar-24", "2024-03-05", ""},       // 3
      {"5-mar-24", "2024-03-05", ""},        // 4
      {"05 Mar 2024", "2024-03-05", ""},     // 5
      {"5 MAR 2024", "2024-03-05", ""},      // 6
      {"05 March 2024", "2024-03-05", ""},   // 7
      {"5 march 2024", "2024-03-05", ""},    // 8
      {"Mar 5, 2024", "2024-03-05", ""},     // 9
      {"March 5, 2024", "2024-03-05", ""},   // 10
      {"05-March-2024", "2024-03-05", ""},   // 11
      {"5-March-2024", "2024-03-05", ""},    // 12
      {"05/Mar/2024", "2024-03-05", ""},     // 13
      {"2024-03-05", "2024-03-05", ""},      // 14
      {"05.Mar.2024", "2024-03-05", ""},     // 15
      {"25-03-2024", "2024-03-25", ""},      // 16
      {"5-3-2024", "2024-03-05", "either"},  // 17
      {"25/03/2024", "2024-03-25", ""},      // 18
      {"25/3/2024", "2024-03-25", ""},       // 19
      {"25.03.2024", "2024-03-25", ""},      // 20
      {"25.3.2024", "2024-03-25", ""},       // 21
      {"25-03-24", "2024-03-25", ""},        // 22
      {"25-3-24", "2024-03-25", ""},         // 23
      {"25/03/24", "2024-03-25", ""},        // 24
      {"25/3/24", "2024-03-25", ""},         // 25
      {"25.03.24", "2024-03-25", ""},        // 26
      {"5 Mar 24", "2024-03-05", ""},        // 27
      {"05 Mar 24", "2024-03-05", ""},       // 28 (read by 27, which takes two digits too)
      {"5 March 24", "2024-03-05", ""},      // 29
      {"5 March, 2024", "2024-03-05", ""},   // 30
      {"5 Mar, 2024", "2024-03-05", ""},     // 31
      {"5/Mar/24", "2024-03-05", ""},        // 32
      {"5/March/2024", "2024-03-05", ""},    // 33
      {"Mar 5 2024", "2024-03-05", ""},      // 34
      {"March 5 2024", "2024-03-05", ""},    // 35
      {"31/02/2024", "", ""},
      {"29/02/2023", "", ""},
      {"29/02/2024", "2024-02-29", ""},
      {"1/1/1999", "", ""},
      {"1/1/69", "", ""},
      {"1/1/68", "2068-01-01", ""},
      {"2101-01-01", "", ""},
      {"2100-12-31", "2100-12-31", ""},
      {"12/25/2024", "2024-12-25", "month-first"},
      {"12/25/24", "2024-12-25", "month-first"},
      {"05/06/2024", "2024-06-05", "either"},
      {"5/05/2024", "2024-05-05", "either"},
      {"05/05/2024", "2024-05-05", ""},
      {"2nd Sept, 2024", "2024-09-02", ""},
      {"sept 3 2024", "2024-09-03", ""},
      {"3rd  OCTOBER   2024", "2024-10-03", ""},
      {"12 - 05 - 2024.", "2024-05-12", "either"},
      {";5 Mar 2024,", "2024-03-05", ""},
      {"5 Sept 24", "2024-09-05", ""},
      {"5 Sep 2024 evening", "", ""},
      {"13/13/2024", "", ""},
      {"", "", ""},
      {" .,; ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Sale s = parseSale(c.in);
    EXPECT_EQ(s.when ? testutil::Day(*s.when) : "", c.day);
    EXPECT_EQ(s.how, c.how);
  }
}

TEST(ComplaintZone, MidnightInDhaka) {
  const Zone& z = ComplaintZone();
  ASSERT_NE(z.tz, nullptr) << "the system's zone database lacks Asia/Dhaka";
  EXPECT_EQ(z.name, "Asia/Dhaka");
  const auto s = parseSale("05-03-2024");
  ASSERT_TRUE(s.when);
  EXPECT_EQ(*s.when, sys_days{2024y / March / 5} - hours(6));
  // Bangladesh kept summer time in the second half of 2009.
  EXPECT_EQ(z.Midnight(2009y / July / 1), sys_days{2009y / July / 1} - hours(7));
}

TEST(ComplaintZone, FixedZoneWhenTheDatabaseLacksIt) {
  const Zone z = LoadComplaintZone("Nowhere/Not_A_Zone");
  EXPECT_EQ(z.tz, nullptr);
  EXPECT_EQ(z.name, "BST");
  EXPECT_EQ(z.Midnight(2009y / July / 1), sys_days{2009y / July / 1} - hours(6));
  const auto s = parseSaleIn("12/25/2024", z);
  ASSERT_TRUE(s.when);
  EXPECT_EQ(*s.when, sys_days{2024y / December / 25} - hours(6));
  EXPECT_EQ(s.how, "month-first");
}

}  // namespace
}  // namespace pel::cases
