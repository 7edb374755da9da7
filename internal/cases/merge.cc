// Folding the later posts of one case into its form: the first post wins.
#include <algorithm>

#include "internal/cases/cases.h"
#include "internal/cases/text.h"

namespace pel::cases {

namespace {

void appendOnce(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

void addConflict(Case& c, std::string_view label, std::string_view mine, std::string_view later) {
  appendOnce(c.Conflicts, std::string(label) + " differs between posts: \u201C" + std::string(mine) +
                              "\u201D / \u201C" + std::string(later) + "\u201D. The first post's is used");
}

void firstPost(Case& c, std::string_view label, std::string& mine, const std::string& later) {
  if (mine.empty()) {
    mine = later;
  } else if (!later.empty() && !sameText(mine, later)) {
    addConflict(c, label, mine, later);
  }
}

void takeIfEmpty(std::string& mine, const std::string& later) {
  if (mine.empty()) mine = later;
}

void mergeSales(Case& c, const Fields& later) {
  Fields& f = c.Fields;
  if (later.SalesText.empty()) return;
  auto take = [&] {
    f.SalesText = later.SalesText;
    f.Sold = later.Sold;
    f.SalesHow = later.SalesHow;
  };
  if (f.SalesText.empty()) return take();
  if (f.Sold && later.Sold) {
    if (*f.Sold != *later.Sold && !sameText(f.SalesText, later.SalesText)) {
      addConflict(c, "Sales date", f.SalesText, later.SalesText);
    }
    return;
  }
  if (sameText(f.SalesText, later.SalesText)) return;
  if (f.Sold || !later.Sold) return addConflict(c, "Sales date", f.SalesText, later.SalesText);
  appendOnce(c.Conflicts, "Sales date differs between posts: \u201C" + f.SalesText +
                              "\u201D isn't a date it can read, so \u201C" + later.SalesText +
                              "\u201D from a later post is used");
  take();
}

}  // namespace

void mergeFields(Case& c, const Fields& later) {
  Fields& f = c.Fields;
  firstPost(c, "SR", f.SR, later.SR);
  takeIfEmpty(f.SRText, later.SRText);
  takeIfEmpty(f.BarcodeText, later.BarcodeText);
  firstPost(c, "Warranty answer", f.WarrantyText, later.WarrantyText);
  for (const auto& e : later.Extra) {
    if (std::find(f.Extra.begin(), f.Extra.end(), e) == f.Extra.end()) f.Extra.push_back(e);
  }
  for (const auto& u : later.Unsure) {
    if (!u.empty()) appendOnce(c.Notes, u);
  }
  if (!later.Leftover.empty() && f.Leftover.find(later.Leftover) == std::string::npos) {
    f.Leftover = std::string(detail::Trim(f.Leftover + "\n" + later.Leftover));
  }
  firstPost(c, "Service centre", f.CSM, later.CSM);
  firstPost(c, "Expert ID", f.ExpertID, later.ExpertID);
  firstPost(c, "Barcode", f.Barcode, later.Barcode);
  firstPost(c, "Model line", f.Model, later.Model);
  firstPost(c, "Within warranty", f.Warranty, later.Warranty);
  mergeSales(c, later);
  firstPost(c, "FDD", f.FDD, later.FDD);
  firstPost(c, "Corporate client", f.Corporate, later.Corporate);
  firstPost(c, "Actual problem", f.Problem, later.Problem);
  if (!later.Details.empty() && f.Details.find(later.Details) == std::string::npos) {
    f.Details = f.Details.empty() ? later.Details : f.Details + "\n\n" + later.Details;
  }
}

}  // namespace pel::cases
