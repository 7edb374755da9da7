#pragma once
// The working state of one case index build, shared by its steps; not part of
// the module's face.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/cases/cases.h"

namespace pel::cases {

// One form read from one message.
struct BuildPost {
  int64_t id = 0;
  int n = 0;  // the form's place in its message, from 0
  std::string chat;
  std::string stanza;
  std::string sender;  // "me", a canonical identity id, or ""
  int64_t ts = 0;
  Fields f;
  bool isMedia = false;
  bool revoked = false;
};

// A candidate for the unread list.
struct UnreadPost {
  int64_t id = 0;
  std::string chat;
  std::vector<std::string> found;
  int fields = 0;  // recognised fields other than SR and barcode
  bool part = false;
};

struct BuildState {
  const base::Context& ctx;
  store::DB& db;
  sqlite::Conn& conn;  // every read of the build goes through it, in one read transaction
  Index& ix;
  std::vector<std::shared_ptr<Case>>& cases;  // in the order of their first posts until markRepeats
  std::map<std::string, std::shared_ptr<Case>>& byKey;
  std::map<int64_t, std::vector<Case*>>& byPost;
  const std::vector<BuildPost>& posts;
  const std::vector<UnreadPost>& unreads;
  const std::map<std::string, Note>& notes;
  const Classifier& classifier;
  const std::map<std::string, bool>& pairs;
  const std::map<std::string, std::string>& roles;
  const std::set<std::string>& full;
};

// A send time as case notes show it: "7 Mar 09:05" in the complaint zone.
std::string noteTime(const Zone& zone, int64_t ms);
// A calendar day as notes show it: "7 Mar 2024", the day of t in the zone.
std::string saleDay(const Zone& zone, std::chrono::sys_seconds t);

// Each case's unit, stored values, types, finding, days and warnings; old SR
// keys; by-hand choices; orphans.
void details(BuildState& st);
// The unread list, after the evidence is known.
void unreadList(BuildState& st);
void markBursts(std::vector<std::shared_ptr<Case>>& cases);
// OnUnit, and the final order of the cases: newest first.
void markRepeats(std::vector<std::shared_ptr<Case>>& cases);
void markMaybeSame(std::vector<std::shared_ptr<Case>>& cases, const std::map<std::string, bool>& pairs);
void nameCenters(std::vector<std::shared_ptr<Case>>& cases);
// Checked, from the stored acknowledgements.
void acknowledge(BuildState& st);

}  // namespace pel::cases
