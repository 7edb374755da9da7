// The records of the case index as the pages receive them, and the QA statuses.
#include "internal/cases/cases.h"

namespace pel::cases {

namespace {

template <typename T>
void putIf(base::Json& j, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) j[key] = v;
  } else if constexpr (std::is_integral_v<T>) {
    if (v != 0) j[key] = v;
  } else {
    if (!v.empty()) j[key] = v;
  }
}

}  // namespace

void to_json(base::Json& j, const Link& l) { j = base::Json{{"id", l.ID}, {"how", l.How}}; }

void to_json(base::Json& j, const Join& jn) {
  j = base::Json{{"pair", jn.Pair}};
  putIf(j, "auto", jn.Auto);
  putIf(j, "clash", jn.Clash);
  putIf(j, "when", jn.When);
}

void to_json(base::Json& j, const Case& c) {
  j = base::Json::object();
  j["key"] = c.Key;
  j["posts"] = c.Posts;
  j["chat"] = c.Chat;
  j["sender"] = c.Sender;
  j["reported"] = c.Reported;
  j["unit"] = c.Unit;
  j["unitOk"] = c.UnitOK;
  j["type"] = c.Type;
  putIf(j, "typeWords", c.TypeWords);
  j["typeByHand"] = c.TypeByHand;
  putIf(j, "finding", c.Finding);
  putIf(j, "findWords", c.FindWords);
  putIf(j, "note", c.Note);
  putIf(j, "status", c.Status);
  putIf(j, "burst", c.Burst);
  putIf(j, "burstSize", c.BurstSize);
  j["onUnit"] = c.OnUnit;
  j["days"] = c.Days;
  j["photos"] = c.Photos;
  j["videos"] = c.Videos;
  j["files"] = c.Files;
  j["unsaved"] = c.Unsaved;
  putIf(j, "conflicts", c.Conflicts);
  putIf(j, "doubts", c.Doubts);
  putIf(j, "notes", c.Notes);
  putIf(j, "alsoTypes", c.AlsoTypes);
  putIf(j, "maybeSame", c.MaybeSame);
  putIf(j, "srs", c.SRs);
  putIf(j, "model", c.Model);
  putIf(j, "center", c.Center);
  putIf(j, "joined", c.Joined);
  putIf(j, "different", c.Different);
  putIf(j, "checked", c.Checked);
}

void to_json(base::Json& j, const Orphan& o) {
  j = base::Json{{"key", o.Key}};
  putIf(j, "type", o.Type);
  putIf(j, "status", o.Status);
  putIf(j, "note", o.Note);
  putIf(j, "photo", o.Photo);
}

void to_json(base::Json& j, const Unread& u) {
  j = base::Json{{"id", u.ID}, {"found", u.Found}};
  putIf(j, "cases", u.Cases);
  putIf(j, "part", u.Part);
}

void to_json(base::Json& j, const QAStatus& s) { j = base::Json{{"Key", s.Key}, {"Label", s.Label}}; }

const std::vector<QAStatus>& Statuses() {
  static const std::vector<QAStatus> list = {
      {"unit-asked", "Unit asked for"},
      {"unit-in-qa", "Unit in QA"},
      {"with-ri", "With R&I"},
      {"closed", "Closed"},
  };
  return list;
}

bool validStatus(std::string_view key) {
  for (const auto& s : Statuses()) {
    if (s.Key == key) return true;
  }
  return false;
}

std::string statusLabel(std::string_view key) {
  for (const auto& s : Statuses()) {
    if (s.Key == key) return s.Label;
  }
  return "";
}

}  // namespace pel::cases
