// The records of the case index as the pages receive them, and the QA statuses.
#include "internal/cases/cases.h"

namespace pel::cases {

void to_json(base::Json& j, const Link& l) { j = base::Json{{"id", l.ID}, {"how", l.How}}; }

void to_json(base::Json& j, const Join& jn) {
  j = base::Json{{"pair", jn.Pair}};
  base::PutIf(j, "auto", jn.Auto);
  base::PutIf(j, "clash", jn.Clash);
  base::PutIf(j, "when", jn.When);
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
  base::PutIf(j, "typeWords", c.TypeWords);
  j["typeByHand"] = c.TypeByHand;
  base::PutIf(j, "finding", c.Finding);
  base::PutIf(j, "findWords", c.FindWords);
  base::PutIf(j, "note", c.Note);
  base::PutIf(j, "status", c.Status);
  base::PutIf(j, "burst", c.Burst);
  base::PutIf(j, "burstSize", c.BurstSize);
  j["onUnit"] = c.OnUnit;
  j["days"] = c.Days;
  j["photos"] = c.Photos;
  j["videos"] = c.Videos;
  j["files"] = c.Files;
  j["unsaved"] = c.Unsaved;
  base::PutIf(j, "conflicts", c.Conflicts);
  base::PutIf(j, "doubts", c.Doubts);
  base::PutIf(j, "notes", c.Notes);
  base::PutIf(j, "alsoTypes", c.AlsoTypes);
  base::PutIf(j, "maybeSame", c.MaybeSame);
  base::PutIf(j, "srs", c.SRs);
  base::PutIf(j, "model", c.Model);
  base::PutIf(j, "center", c.Center);
  base::PutIf(j, "joined", c.Joined);
  base::PutIf(j, "different", c.Different);
  base::PutIf(j, "checked", c.Checked);
}

void to_json(base::Json& j, const Orphan& o) {
  j = base::Json{{"key", o.Key}};
  base::PutIf(j, "type", o.Type);
  base::PutIf(j, "status", o.Status);
  base::PutIf(j, "note", o.Note);
  base::PutIf(j, "photo", o.Photo);
}

void to_json(base::Json& j, const Unread& u) {
  j = base::Json{{"id", u.ID}, {"found", u.Found}};
  base::PutIf(j, "cases", u.Cases);
  base::PutIf(j, "part", u.Part);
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
