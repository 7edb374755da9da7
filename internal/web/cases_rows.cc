// Case rows, ranked counts, and the names of chats, posters and experts.
#include "internal/web/cases_rows.h"

#include <algorithm>
#include <vector>

namespace pel::web {

std::string chatTitleOf(people& pp, chatTitles& titles, std::string_view chat) {
  if (auto it = titles.find(chat); it != titles.end()) return it->second;
  std::string stored;
  if (auto c = pp.rd().conn(); !c) {
    pp.noteFailure(c.error());
  } else if (auto name = (*c)->QueryText("SELECT coalesce(name, '') FROM chat WHERE chat_id=?", std::string(chat))) {
    stored = *name;
  } else if (!name.error().Is(sqlite::kNoRows)) {
    pp.noteFailure(name.error());
  }
  std::string title = pp.chatTitle(chat, stored);
  titles.emplace(std::string(chat), title);
  return title;
}

std::string posterName(people& pp, std::string_view sender) {
  if (sender == "me") return "You";
  return pp.get(sender, "").Name;
}

base::OrderedJson rowOf(const cases::Case& c, people& pp, chatTitles& titles, bool details, bool notCounted) {
  const auto& f = c.Fields;
  base::OrderedJson j = base::OrderedJson::object();
  j["key"] = c.Key;
  j["sr"] = f.SR;
  j["barcode"] = f.Barcode;
  j["model"] = cases::modelName(c);
  base::PutIf(j, "version", c.Unit.Version);
  base::PutIf(j, "letters", c.Unit.Letters);
  j["problem"] = f.Problem;
  j["type"] = c.Type;
  j["typeByHand"] = c.TypeByHand;
  base::PutIf(j, "typeWords", c.TypeWords);
  base::PutIf(j, "finding", c.Finding);
  base::PutIf(j, "findWords", c.FindWords);
  j["center"] = cases::centerOf(c);
  j["expert"] = f.ExpertID;
  j["chat"] = c.Chat;
  j["chatName"] = chatTitleOf(pp, titles, c.Chat);
  j["who"] = posterName(pp, c.Sender);
  j["reported"] = c.Reported;
  j["sold"] = f.Sold ? static_cast<int64_t>(f.Sold->time_since_epoch().count()) * 1000 : int64_t{0};
  j["soldText"] = f.SalesText;
  j["days"] = c.Days;
  j["warranty"] = f.Warranty;
  j["photos"] = c.Photos;
  j["videos"] = c.Videos;
  j["files"] = c.Files;
  j["unsaved"] = c.Unsaved;
  j["burst"] = c.Burst;
  j["burstSize"] = c.BurstSize;
  j["onUnit"] = c.OnUnit;
  j["posts"] = c.Posts.size();
  base::PutIf(j, "note", c.Note);
  base::PutIf(j, "status", c.Status);
  base::PutIf(j, "conflicts", c.Conflicts);
  base::PutIf(j, "doubts", c.Doubts);
  base::PutIf(j, "notCounted", notCounted);
  if (details) {
    base::PutIf(j, "details", f.Details);
    base::PutIf(j, "fdd", f.FDD);
    base::PutIf(j, "corporate", f.Corporate);
  }
  base::PutIf(j, "srText", f.SRText);
  base::PutIf(j, "barcodeText", f.BarcodeText);
  base::PutIf(j, "warrantyText", f.WarrantyText);
  if (details) {
    base::PutIf(j, "extra", f.Extra);
    base::PutIf(j, "modelLine", c.Model);
    base::PutIf(j, "leftover", f.Leftover);
    base::PutIf(j, "notes", c.Notes);
  }
  base::PutIf(j, "alsoTypes", c.AlsoTypes);
  if (details) base::PutIf(j, "srs", c.SRs);
  return j;
}

base::OrderedJson ranked(const counts& byName, int64_t total) {
  std::vector<std::pair<std::string_view, int64_t>> list(byName.begin(), byName.end());
  // The map is in name order already, so a stable sort by n leaves equal
  // counts by name.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  base::OrderedJson out = base::OrderedJson::array();
  int64_t sum = 0;
  for (const auto& [name, n] : list) {
    sum += n;
    const double share = total > 0 ? static_cast<double>(n) / static_cast<double>(total) : 0;
    const double cum = total > 0 ? static_cast<double>(sum) / static_cast<double>(total) : 0;
    out.push_back({{"name", name}, {"n", n}, {"share", share}, {"cum", cum}});
  }
  return out;
}

std::map<std::string, std::string> expertNames(const cases::Index& ix, people& pp) {
  std::map<std::string, std::string> out;
  for (const auto& [expert, posters] : cases::expertPosters(ix)) out[expert] = posterName(pp, posters.front().first);
  return out;
}

}  // namespace pel::web
