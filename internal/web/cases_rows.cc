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
  const std::string chatName = chatTitleOf(pp, titles, c.Chat);
  return rowOf(c, chatName, posterName(pp, c.Sender), details, notCounted);
}

namespace {

// Writes the members of a JSON object straight into its text, as DumpJSON
// writes them.
class members {
 public:
  explicit members(std::string& out) : out_(out) {}
  void text(const char* key, std::string_view v) {
    name(key);
    // Text that needs no escape is written as it stands; any other goes
    // through the encoder, which replaces bytes that aren't UTF-8.
    bool plain = true;
    for (unsigned char ch : v) {
      if (ch < 0x20 || ch == '"' || ch == '\\' || ch >= 0x80) {
        plain = false;
        break;
      }
    }
    if (plain) {
      out_ += '"';
      out_ += v;
      out_ += '"';
    } else {
      out_ += base::DumpJSON(base::OrderedJson(std::string(v)));
    }
  }
  void number(const char* key, int64_t v) {
    name(key);
    out_ += std::to_string(v);
  }
  void flag(const char* key, bool v) {
    name(key);
    out_ += v ? "true" : "false";
  }
  void list(const char* key, const std::vector<std::string>& v) {
    name(key);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      text(nullptr, v[i]);
    }
    out_ += ']';
  }
  // The same, left out when empty (or 0, or false).
  void textIf(const char* key, std::string_view v) {
    if (!v.empty()) text(key, v);
  }
  void numberIf(const char* key, int64_t v) {
    if (v != 0) number(key, v);
  }
  void flagIf(const char* key, bool v) {
    if (v) flag(key, v);
  }
  void listIf(const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) list(key, v);
  }

 private:
  void name(const char* key) {
    if (!key) return;
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void appendRow(std::string& out, const cases::Case& c, std::string_view chatName, std::string_view who, bool details,
               bool notCounted) {
  const auto& f = c.Fields;
  out += '{';
  members j(out);
  j.text("key", c.Key);
  j.text("sr", f.SR);
  j.text("barcode", f.Barcode);
  j.text("model", cases::modelName(c));
  j.textIf("version", c.Unit.Version);
  j.textIf("letters", c.Unit.Letters);
  j.text("problem", f.Problem);
  j.text("type", c.Type);
  j.flag("typeByHand", c.TypeByHand);
  j.listIf("typeWords", c.TypeWords);
  j.textIf("finding", c.Finding);
  j.listIf("findWords", c.FindWords);
  j.text("center", cases::centerOf(c));
  j.text("expert", f.ExpertID);
  j.text("chat", c.Chat);
  j.text("chatName", chatName);
  j.text("who", who);
  j.number("reported", c.Reported);
  j.number("sold", f.Sold ? static_cast<int64_t>(f.Sold->time_since_epoch().count()) * 1000 : int64_t{0});
  j.text("soldText", f.SalesText);
  j.number("days", c.Days);
  j.text("warranty", f.Warranty);
  j.number("photos", c.Photos);
  j.number("videos", c.Videos);
  j.number("files", c.Files);
  j.number("unsaved", c.Unsaved);
  j.number("burst", c.Burst);
  j.number("burstSize", c.BurstSize);
  j.number("onUnit", c.OnUnit);
  j.number("posts", static_cast<int64_t>(c.Posts.size()));
  j.textIf("note", c.Note);
  j.textIf("status", c.Status);
  j.listIf("conflicts", c.Conflicts);
  j.numberIf("doubts", c.Doubts);
  j.flagIf("notCounted", notCounted);
  if (details) {
    j.textIf("details", f.Details);
    j.textIf("fdd", f.FDD);
    j.textIf("corporate", f.Corporate);
  }
  j.textIf("srText", f.SRText);
  j.textIf("barcodeText", f.BarcodeText);
  j.textIf("warrantyText", f.WarrantyText);
  if (details) {
    j.listIf("extra", f.Extra);
    j.textIf("modelLine", c.Model);
    j.textIf("leftover", f.Leftover);
    j.listIf("notes", c.Notes);
  }
  j.listIf("alsoTypes", c.AlsoTypes);
  if (details) j.listIf("srs", c.SRs);
  out += '}';
}

base::OrderedJson rowOf(const cases::Case& c, std::string_view chatName, std::string_view who, bool details,
                        bool notCounted) {
  std::string text;
  appendRow(text, c, chatName, who, details, notCounted);
  return base::OrderedJson::parse(text);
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
