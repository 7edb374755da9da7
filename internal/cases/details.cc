// What each case says beyond its form, decisions stored under older keys,
// orphans, the unread list and acknowledgements.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/cases/build.h"
#include "internal/cases/text.h"

namespace pel::cases {

namespace {

void addNote(Case& c, const std::string& s) {
  if (!s.empty() && std::find(c.Notes.begin(), c.Notes.end(), s) == c.Notes.end()) c.Notes.push_back(s);
}

void addOnce(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

std::chrono::year_month_day localDay(const Zone& zone, std::chrono::sys_seconds t) {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(zone.Local(t))};
}

std::chrono::sys_seconds fromMS(int64_t ms) {
  return std::chrono::floor<std::chrono::seconds>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
}

// The key a "not:" choice names.
std::string_view choiceKey(std::string_view k) { return k.starts_with("not:") ? k.substr(4) : k; }

}  // namespace

// The case's type, by hand or by its words, and what follows from it: the
// words that fitted, the other types it fits, the finding and the note of
// equal types. Made afresh each time, so that a saved note can be applied to
// a built case: the note of equal types keeps its place among the notes.
void chooseType(Case& c, const Note* n, const Classifier& classifier, ReadMemo& memo) {
  const Fields& f = c.Fields;
  const Reading& r = memo.read(classifier, f.Problem, f.Details);
  std::string tiedNote;
  if (!r.tied.empty()) {
    std::string all = r.type;
    for (const auto& t : r.tied) all += " and " + t;
    tiedNote =
        "Its words fit " + all + " equally; " + r.type + " was taken because it's first in your list of failure types.";
  }
  if (c.typeNoteAt == Case::kNoTypeNote) {
    c.typeNoteAt = c.Notes.size();
  } else if (c.typeNoteAt < c.Notes.size() && c.Notes[c.typeNoteAt] == tiedNote) {
    c.Notes.erase(c.Notes.begin() + static_cast<std::ptrdiff_t>(c.typeNoteAt));
    if (c.typeNoteAt < c.linkNotesAt) --c.linkNotesAt;
  }
  c.Note = n ? n->note : "";
  c.Status = n ? n->status : "";
  c.TypeByHand = n && !n->typ.empty();
  c.Type = c.TypeByHand ? n->typ : "";
  c.TypeWords.clear();
  c.AlsoTypes.clear();
  c.Finding.clear();
  c.FindWords.clear();
  if (!c.TypeByHand) {
    c.Type = r.type;
    c.TypeWords = r.words;
    if (!tiedNote.empty() && std::find(c.Notes.begin(), c.Notes.end(), tiedNote) == c.Notes.end()) {
      const size_t at = std::min(c.typeNoteAt, c.Notes.size());
      c.Notes.insert(c.Notes.begin() + static_cast<std::ptrdiff_t>(at), tiedNote);
      if (at <= c.linkNotesAt) ++c.linkNotesAt;
    }
  }
  for (const auto* list : {&r.tied, &r.strong}) {
    for (const auto& t : *list) {
      if (t != c.Type) addOnce(c.AlsoTypes, t);
    }
  }
  if (c.TypeByHand && r.type != kNotSorted && r.type != c.Type) addOnce(c.AlsoTypes, r.type);
  const Reading& finding = memo.read(classifier, "", f.Details, c.Type);
  if (finding.type != kNotSorted) {
    c.Finding = finding.type;
    c.FindWords = finding.words;
  }
}

namespace {

// The stored notes, and for a present key without a note of its own the note
// stored under an old key that leads to it: withOldKeys, without a copy of
// the notes.
class noteTable {
 public:
  noteTable(const std::map<std::string, Note>& stored, const std::map<std::string, std::string>& oldKeys)
      : stored_(stored) {
    for (const auto& [old, present] : oldKeys) {
      if (auto o = stored.find(old); o != stored.end() && !stored.contains(present))
        fromOld_.try_emplace(present, &o->second);
    }
  }
  const Note* of(const std::string& key) const {
    if (auto it = stored_.find(key); it != stored_.end()) return &it->second;
    auto it = fromOld_.find(key);
    return it == fromOld_.end() ? nullptr : it->second;
  }
  const std::map<std::string, Note>& stored() const { return stored_; }
  const std::map<std::string, const Note*>& fromOld() const { return fromOld_; }

 private:
  const std::map<std::string, Note>& stored_;
  std::map<std::string, const Note*> fromOld_;
};

// The keys whose note differs between two tables.
std::vector<std::string> changedNotes(const noteTable& was, const noteTable& now) {
  std::set<std::string> keys;
  differing(was.stored(), now.stored(), keys);
  for (const auto* t : {&was, &now}) {
    for (const auto& [key, n] : t->fromOld()) keys.insert(key);
  }
  std::vector<std::string> out;
  for (const auto& k : keys) {
    const Note *x = was.of(k), *y = now.of(k);
    if ((x == nullptr) != (y == nullptr) || (x != nullptr && !(*x == *y))) out.push_back(k);
  }
  return out;
}

}  // namespace

namespace {

void caseDetails(Case& c, const BuildState& st, const noteTable& notes, const std::set<std::string_view>& monthFirst) {
  const Zone& zone = ComplaintZone();
  const Fields& f = c.Fields;
  if (c.SRs.size() < 2) c.SRs.clear();
  auto [unit, ok] = DecodeBarcode(f.Barcode);
  c.Unit = unit;
  c.UnitOK = ok;
  c.Model = f.Model;
  if (!ok && !f.Model.empty()) c.Unit.Model = f.Model;
  if (ok) {
    if (detail::Trim(f.Barcode).starts_with("0")) {
      addNote(c, "The barcode starts with 0, so the model reads as " + c.Unit.Model +
                     ". Check the barcode was typed right.");
    }
    const std::string litres = modelLitres(f.Model);
    if (!litres.empty() && litres + "L" != c.Unit.Model) {
      addNote(c, "The model line says \u201C" + f.Model + "\u201D but the barcode gives " + c.Unit.Model +
                     ". The barcode's model is used.");
    }
  }
  chooseType(c, notes.of(c.Key), st.classifier, st.memo);
  if (f.Sold) {
    const auto complaint = zone.Midnight(localDay(zone, fromMS(c.Reported)));
    const auto sale = zone.Midnight(localDay(zone, *f.Sold));
    const double days = std::chrono::duration<double>(complaint - sale).count() / 86400.0;
    c.Days = static_cast<int>(std::round(days));
    if (f.SalesHow == "either") {
      const Sale other = parseSale(swapDayMonth(f.SalesText));
      if (c.Days < 0 && other.when && *other.when <= complaint) {
        addNote(c, "The sales date \u201C" + f.SalesText + "\u201D was read day first (" + saleDay(zone, *f.Sold) +
                       "), which is after the complaint; month first it would be " + saleDay(zone, *other.when) + ".");
      } else if (other.when && monthFirst.contains(c.Sender)) {
        addNote(c, "The sales date \u201C" + f.SalesText + "\u201D was read day first (" + saleDay(zone, *f.Sold) +
                       "), but whoever posted it has written other dates month first; it may be " +
                       saleDay(zone, *other.when) + ".");
      }
    }
  }
}

}  // namespace

std::string saleDay(const Zone& zone, std::chrono::sys_seconds t) {
  static constexpr std::array<const char*, 12> kMon = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(zone.Local(t))};
  return fmt::format("{} {} {}", static_cast<unsigned>(d.day()), kMon[static_cast<unsigned>(d.month()) - 1],
                     static_cast<int>(d.year()));
}

std::string legacySR(std::string_view text) {
  std::string s = cleanText(text);
  while (RE2::GlobalReplace(&s, detail::DigitsAcrossGapsPattern(), "\\1\\2") > 0) {
  }
  for (size_t i = 0; i < s.size();) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j - i >= 6) return s.substr(i, j - i);
    i = j;
  }
  return "";
}

std::string modelLitres(std::string_view model) {
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(model.data(), model.size()), detail::LitresPattern(), &digits)) return "";
  const size_t nz = digits.find_first_not_of('0');
  return nz == std::string::npos ? "" : digits.substr(nz);
}

std::string swapDayMonth(std::string_view text) {
  std::string a, b, y;
  const std::string_view t = detail::Trim(text);
  if (!RE2::FullMatch(re2::StringPiece(t.data(), t.size()), detail::NumericDatePattern(), &a, &b, &y)) {
    return std::string(text);
  }
  return b + "-" + a + "-" + y;
}

const Note* effectiveNote(const std::map<std::string, Note>& notes, const std::string& key) {
  auto it = notes.find(key);
  return it == notes.end() ? nullptr : &it->second;
}

std::map<std::string, Note> withOldKeys(const std::map<std::string, Note>& stored,
                                        const std::map<std::string, std::string>& oldKeys) {
  std::map<std::string, Note> notes = stored;
  for (const auto& [old, present] : oldKeys) {
    auto o = stored.find(old);
    if (o != stored.end() && !notes.contains(present)) notes[present] = o->second;
  }
  return notes;
}

void listOrphans(Index& ix, const std::map<std::string, Note>& stored,
                 const std::map<std::string, std::string>& oldKeys,
                 const std::function<bool(const std::string&)>& isCase) {
  ix.Orphans.clear();
  for (const auto& [key, n] : stored) {
    if (isCase(key) || oldKeys.contains(key)) continue;
    if (n.typ.empty() && n.note.empty() && n.status.empty()) continue;
    ix.Orphans.push_back(Orphan{key, n.typ, n.status, n.note, 0});
  }
  for (const auto& [id, key] : ix.ByHand) {
    const std::string k(choiceKey(key));
    if (!k.empty() && !isCase(k)) ix.Orphans.push_back(Orphan{k, "", "", "", id});
  }
  std::stable_sort(ix.Orphans.begin(), ix.Orphans.end(),
                   [](const Orphan& a, const Orphan& b) { return a.Key != b.Key ? a.Key < b.Key : a.Photo < b.Photo; });
}

void details(BuildState& st) {
  // Old SR keys: a key an older reading gave leads to the post's present
  // case. And the senders who write dates month first.
  std::map<std::string, std::string>& oldKeys = st.oldKeys;
  std::set<std::string_view> monthFirst;  // senders, in the posts
  for (const auto& p : st.posts) {
    if (!p.sender.empty() && p.f.SalesHow() == "month-first") monthFirst.insert(p.sender);
    if (p.f.SRText().empty()) continue;
    const std::string old = legacySR(p.f.SRText());
    if (old.empty() || st.byKey.contains("sr:" + old)) continue;
    auto it = st.byPost.find(p.id);
    if (it == st.byPost.end() || it->second.empty()) continue;
    oldKeys["sr:" + old] = it->second.back()->Key;
  }
  const noteTable notes(st.notes, oldKeys);
  // A case taken up from the last build holds what its note and its
  // sender's dates gave then; when either differs, it is made again. Its
  // note can only differ when the note of its key changed since the cases
  // of the last build were made (or decided on), and its sender's dates when
  // the senders who write month first did.
  const bool knownNotes = st.from != nullptr && st.from->notes != nullptr && st.from->oldKeys != nullptr;
  const bool sendersMoved = st.from != nullptr && !std::equal(monthFirst.begin(), monthFirst.end(),
                                                              st.from->monthFirst.begin(), st.from->monthFirst.end());
  std::unordered_set<const Case*> renoted;
  if (knownNotes) {
    for (const auto& key : changedNotes(noteTable(*st.from->notes, *st.from->oldKeys), notes)) {
      if (auto it = st.byKey.find(key); it != st.byKey.end()) renoted.insert(it->second.get());
    }
  }
  for (size_t i = 0; i < st.cases.size(); ++i) {
    if (!st.redo[i]) {
      if (knownNotes && !sendersMoved && !renoted.contains(st.cases[i].get())) continue;
      const Case& c = *st.cases[i];
      const Note* n = notes.of(c.Key);
      const bool sameNote = n != nullptr ? c.Note == n->note && c.Status == n->status &&
                                               (c.TypeByHand ? std::string_view(c.Type) : std::string_view()) == n->typ
                                         : c.Note.empty() && c.Status.empty() && !c.TypeByHand;
      if (sameNote && monthFirst.contains(c.Sender) == st.from->monthFirst.contains(c.Sender)) continue;
      st.remake(i);
    }
    Case& c = *st.cases[i];
    caseDetails(c, st, notes, monthFirst);
    c.linkNotesAt = c.Notes.size();
  }
  st.monthFirst = std::set<std::string>(monthFirst.begin(), monthFirst.end());

  for (auto& [id, key] : st.ix.ByHand) {
    const bool off = key.starts_with("not:");
    if (auto it = oldKeys.find(std::string(choiceKey(key))); it != oldKeys.end())
      key = (off ? "not:" : "") + it->second;
  }
  // Whether a note's key names a case: the last build's answer holds for the
  // keys it had notes under while no case it had is gone, but for the keys
  // of cases made in this build.
  bool lastKeys = false;
  std::set<std::string_view> added;
  if (st.from != nullptr) {
    size_t had = 0;  // cases of the last build under a key this build has
    for (size_t i = 0; i < st.cases.size(); ++i) {
      if (!st.redo[i] || st.from->byKey.contains(st.cases[i]->Key))
        ++had;
      else
        added.insert(st.cases[i]->Key);
    }
    lastKeys = had == st.from->byKey.size();
  }
  st.noteCases.clear();
  auto isCase = [&](const std::string& k) {
    std::optional<bool> is;
    if (lastKeys) {
      if (auto last = st.from->noteCases.find(k); last != st.from->noteCases.end())
        is = last->second || added.contains(k);
    }
    if (!is) is = st.byKey.contains(k);
    if (st.notes.contains(k)) st.noteCases.emplace(k, *is);
    return *is;
  };
  listOrphans(st.ix, st.notes, oldKeys, isCase);
}

std::vector<UnreadEntry> unreadCandidates(BuildState& st) {
  std::vector<UnreadEntry> out;
  // The cases holding each candidate as evidence; other messages aren't asked about.
  std::unordered_map<int64_t, std::vector<std::string>> held;
  for (const auto& u : st.unreads) held.try_emplace(u.id);
  for (const auto& c : st.cases) {
    for (const auto& l : c->Evidence) {
      if (auto h = held.find(l.ID); h != held.end()) addOnce(h->second, c->Key);
    }
  }
  for (const auto& u : st.unreads) {
    auto r = st.roles.find(u.chat);
    if (r == st.roles.end() || r->second != "complaints" || !st.full.contains(u.chat)) continue;
    auto h = held.find(u.id);
    const bool evidence = !h->second.empty();
    if (evidence && !u.part && u.fields == 0) continue;
    out.push_back(
        UnreadEntry{Unread{u.id, u.found, evidence ? h->second : std::vector<std::string>{}, u.part}, u.chat});
  }
  return out;
}

void listUnread(Index& ix, const std::vector<UnreadEntry>& candidates, const std::set<std::string>& reviewed) {
  ix.Unread.clear();
  for (const auto& e : candidates) {
    if (reviewed.contains("msg:" + std::to_string(e.u.ID)) || reviewed.contains("chat:" + e.chat)) continue;
    ix.Unread.push_back(e.u);
  }
}

bool checkedOf(const Case& c, const std::map<std::string, std::string>& acks) {
  const std::string sig = CheckSig(c);
  auto it = acks.find(c.Key);
  return !sig.empty() && it != acks.end() && it->second == sig;
}

void acknowledge(BuildState& st, const std::map<std::string, std::string>& acks) {
  // Only a case with an acknowledgement stored under its key can be checked,
  // so only those work out their warnings' signature.
  for (auto& c : st.cases) c->Checked = false;
  for (const auto& [key, sig] : acks) {
    if (auto it = st.byKey.find(key); it != st.byKey.end()) it->second->Checked = checkedOf(*it->second, acks);
  }
}

ReadMemo::texts::texts(const views& v, const std::vector<uint32_t>& reading)
    : n{static_cast<uint32_t>(v.problem.size()), static_cast<uint32_t>(v.details.size()),
        static_cast<uint32_t>(v.preferred.size())} {
  const size_t size = v.problem.size() + v.details.size() + v.preferred.size();
  at = std::make_unique_for_overwrite<char[]>(size + reading.size() * sizeof(uint32_t));
  char* p = std::copy(v.problem.begin(), v.problem.end(), at.get());
  p = std::copy(v.details.begin(), v.details.end(), p);
  p = std::copy(v.preferred.begin(), v.preferred.end(), p);
  std::memcpy(p, reading.data(), reading.size() * sizeof(uint32_t));
}

uint32_t ReadMemo::texts::place(size_t i) const {
  uint32_t v = 0;
  std::memcpy(&v, at.get() + n[0] + n[1] + n[2] + i * sizeof(uint32_t), sizeof v);
  return v;
}

uint32_t ReadMemo::place(const std::string& name) {
  auto [it, added] = placeOf_.try_emplace(name, static_cast<uint32_t>(names_.size()));
  if (added) names_.push_back(name);
  return it->second;
}

Reading ReadMemo::read(const Classifier& c, std::string_view problem, std::string_view details,
                       std::string_view preferred) {
  const views v{problem, details, preferred};
  auto it = m_.find(v);
  if (it == m_.end()) {
    const Reading r = c.read(problem, details, preferred);
    std::vector<uint32_t> places{place(r.type), static_cast<uint32_t>(r.words.size()),
                                 static_cast<uint32_t>(r.strong.size()), static_cast<uint32_t>(r.tied.size())};
    for (const auto* list : {&r.words, &r.strong, &r.tied}) {
      for (const auto& s : *list) places.push_back(place(s));
    }
    it = m_.emplace(texts(v, places), 0).first;
  }
  if (it->second != round_) {
    it->second = round_;
    ++asked_;
  }
  const texts& t = it->first;
  Reading out;
  out.type = names_[t.place(0)];
  size_t at = 4;  // the places of the lists' names follow the type and the three counts
  const std::array<std::vector<std::string>*, 3> lists = {&out.words, &out.strong, &out.tied};
  for (size_t l = 0; l < lists.size(); ++l) {
    const size_t count = t.place(1 + l);
    lists[l]->reserve(count);
    for (size_t k = 0; k < count; ++k) lists[l]->push_back(names_[t.place(at++)]);
  }
  return out;
}

void ReadMemo::sweep() {
  // A walk over every reading costs as much as a small build's own work, so
  // it waits until the readings not asked for are as many as those asked for.
  if (m_.size() > 2 * asked_ + 256) std::erase_if(m_, [&](auto& kv) { return kv.second != round_; });
  ++round_;
  asked_ = 0;
}

}  // namespace pel::cases
