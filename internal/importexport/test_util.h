#pragma once
// Test helpers of the readers: fixture files, and entries and notes written
// out one per line for comparing a parse with a golden file in testdata/
// (with import_fixtures.h, for the zone the fixtures are read in). Run a test
// binary with PEL_UPDATE_GOLDEN=1 to rewrite the golden files (then read the
// diff).

#include <date/date.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/base.h"
#include "internal/importexport/import_fixtures.h"
#include "internal/importexport/internal.h"

namespace pel::importexport::testing {

// A lasting copy of a text, for entries made by hand (kept until the test
// binary ends).
inline std::string_view Kept(std::string_view s) {
  static TextStore texts;
  return texts.keep(s);
}

inline std::string Render(const std::vector<Entry>& entries, const Notes& notes, const std::string& title = "") {
  std::ostringstream out;
  if (!title.empty()) out << "title " << base::Quote(title) << "\n";
  for (const Entry& e : entries) {
    out << "#" << e.Seq << " " << date::format("%F %T", e.Time) << "Z " << e.Precision << " " << e.Kind;
    if (e.System) out << " system";
    if (!e.Sender.empty()) out << " from=" << base::Quote(e.Sender);
    if (e.Forwarded) out << " forwarded";
    if (e.LegacyKey) out << " legacy";
    if (!e.Attachment.empty()) out << " file=" << base::Quote(e.Attachment);
    if (!e.FileTitle.empty()) out << " title=" << base::Quote(e.FileTitle);
    if (!e.QuoteFrom.empty()) out << " quotefrom=" << base::Quote(e.QuoteFrom);
    if (!e.QuoteText.empty()) out << " quote=" << base::Quote(e.QuoteText);
    out << " body=" << base::Quote(e.Body) << "\n";
  }
  out << "order " << notes.DateOrder << (notes.DateGuessed ? " guessed" : "") << " why=" << base::Quote(notes.DateWhy)
      << "\n";
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {{"kept", &notes.KeptAsText},
                                                                           {"backwards", &notes.Backwards},
                                                                           {"unread", &notes.Unread},
                                                                           {"marker", &notes.Markers}};
  for (const auto& [name, list] : lists) {
    for (const auto& l : *list) out << name << " " << base::Quote(l) << "\n";
  }
  return out.str();
}

inline std::string ReadTestFile(const std::string& name) {
  auto r = base::ReadFile(std::string(PEL_TESTDATA) + "/" + name);
  EXPECT_TRUE(r.has_value()) << name;
  return r ? *r : std::string();
}

inline void ExpectGolden(const std::string& got, const std::string& goldenName) {
  const std::string path = std::string(PEL_TESTDATA) + "/" + goldenName;
  if (const char* u = std::getenv("PEL_UPDATE_GOLDEN"); u && *u) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, ReadTestFile(goldenName)) << "golden file " << goldenName;
}

}  // namespace pel::importexport::testing
