#pragma once
// A realistic archive of N messages for the benchmarks of the pages, written
// through the archive store's own API: chats of every size (a few very large
// groups, many small ones and one-to-one chats), English and Bengali text,
// service-request numbers and barcodes in about 1 % of messages, media rows
// (some with stored files shared between messages), replies, albums,
// reactions, edits, deletions and export copies merged into their live
// messages. The same seed gives the same archive.
//
// The complaint work is there too: complaint chats whose form posts are about
// 5 % of all messages (English, Bengali and Banglish forms, reposts, edits,
// forms without an SR, two-form posts, bursts of one sender), photo sets,
// albums and replies around the forms, later mentions of their SRs and
// barcodes elsewhere, barcodes found in photos, the user's decisions on cases,
// and a "tests" and an "other" chat of labelled reports (about a fifth of all
// messages, so a million-message archive passes the posts view's cap).
//
// OpenOrGenerate keeps one generated archive per size under the temporary
// folder, so every benchmark run after the first reuses it; the folder's name
// carries kGenVersion, so a changed generator never reuses an older archive.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/store.h"

namespace pel::bench {

// Goes up whenever the generator writes a different archive.
inline constexpr int kGenVersion = 2;

struct GenOptions {
  int64_t messages = 1'000'000;
  uint64_t seed = 1;
  int64_t start = 1'640'995'200'000;  // 2022-01-01 UTC
  int64_t span = 3LL * 365 * 86'400'000;
  std::function<void(int64_t done, int64_t total)> progress;
};

namespace gen {

inline const std::vector<std::string> kEnglish = {
    "the",      "fridge", "is",      "not",        "cooling",    "customer",   "called",     "again",  "today",
    "tomorrow", "please", "check",   "compressor", "gas",        "leak",       "door",       "seal",   "broken",
    "replaced", "done",   "visit",   "address",    "shop",       "warranty",   "card",       "photo",  "sent",
    "model",    "serial", "noise",   "water",      "freezer",    "bottom",     "top",        "light",  "thermostat",
    "board",    "power",  "supply",  "voltage",    "stabilizer", "technician", "on",         "the",    "way",
    "waiting",  "for",    "parts",   "delivered",  "installed",  "ok",         "thanks",     "sir",    "madam",
    "and",      "then",   "there",   "other",      "with",       "this",       "that",       "unit",   "report",
    "closed",   "open",   "pending", "service",    "centre",     "Dhaka",      "Chittagong", "Sylhet", "Khulna",
    "Rajshahi", "branch", "manager", "team",       "ice",        "maker",      "handle",     "shelf",  "glass",
    "rust",     "paint",  "dent",    "transport",  "damage",     "claim"};
inline const std::vector<std::string> kBengali = {
    "ফ্রিজ", "ঠান্ডা",   "হচ্ছে", "না",    "গ্রাহক",  "ফোন",   "করেছেন", "আজকে",   "কালকে",      "দেখুন",     "কম্প্রেসার",
    "গ্যাস", "লিক",     "দরজা", "ভাঙা",  "বদলানো", "হয়েছে", "ঠিক",    "আছে",    "দোকান",      "ওয়ারেন্টি", "কার্ড",
    "ছবি",  "পাঠালাম", "মডেল", "শব্দ",   "পানি",   "বাতি",  "বোর্ড",   "বিদ্যুৎ",  "টেকনিশিয়ান", "আসছে",     "ধন্যবাদ",
    "স্যার", "ম্যাডাম",  "এবং",  "তারপর", "রিপোর্ট", "বন্ধ",   "খোলা",   "সার্ভিস", "সেন্টার",     "ঢাকা",     "শাখা"};
inline const std::vector<std::string> kEmoji = {"👍", "❤️", "🙏", "😂", "😮", "✅"};
inline const std::vector<std::string> kTeams = {"Service team", "Installers", "Dhaka North", "Complaints",
                                                "Spare parts",  "Dealers",    "Field staff", "Warehouse"};

struct person {
  std::string id;
  std::string addr;
};
struct chat {
  std::string id;
  bool group = false;
  std::vector<int> members;  // indexes into the people
  struct recent {
    std::string stanza;
    int64_t id;
    bool mine;
    std::string text;
  };
  std::vector<recent> last;  // a window of recent messages, for replies
};

// Words as people write them: a few very common, a long tail of rare ones
// (Zipf's law over the fixed words followed by made-up names and places).
inline std::vector<std::string> vocabulary() {
  std::vector<std::string> v = kEnglish;
  const std::vector<std::string> syl = {"ka", "ri",  "mo", "tin", "sha", "hid", "ra", "hman",
                                        "jo", "bed", "nu", "rul", "is",  "lam", "ha", "san"};
  for (size_t a = 0; a < syl.size(); ++a)
    for (size_t b = 0; b < syl.size(); ++b)
      for (size_t c = 0; c < syl.size(); c += 2) v.push_back(syl[a] + syl[b] + syl[c]);
  return v;
}

inline std::vector<double> zipf(size_t n) {
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = 1.0 / static_cast<double>(i + 1);
  return w;
}

class builder {
 public:
  builder(store::DB& db, const GenOptions& o) : db_(db), o_(o), rng_(o.seed) {
    auto we = zipf(vocab_.size());
    english_ = std::discrete_distribution<size_t>(we.begin(), we.end());
    auto wb = zipf(kBengali.size());
    bengali_ = std::discrete_distribution<size_t>(wb.begin(), wb.end());
  }

  base::Status run() {
    if (auto s = files(); !s) return s;
    if (auto s = db_.Write({}, [&](store::Tx& tx) { return setup(tx); }); !s) return s;
    const int64_t batch = 5000;
    for (int64_t done = 0; done < o_.messages;) {
      int64_t n = std::min(batch, o_.messages - done);
      if (auto s = db_.Write({}, [&](store::Tx& tx) { return messages(tx, done, n); }); !s) return s;
      done += n;
      if (o_.progress) o_.progress(done, o_.messages);
    }
    return db_.Write({}, [&](store::Tx& tx) { return decisions(tx); });
  }

 private:
  int64_t rand(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& any(const std::vector<T>& v) {
    return v[static_cast<size_t>(rand(0, static_cast<int64_t>(v.size()) - 1))];
  }

  // Small stored files, shared by many photos as forwarded pictures are.
  base::Status files() {
    for (int i = 0; i < 64; ++i) {
      std::string bytes = "\xFF\xD8\xFF\xE0 generated photo " + std::to_string(o_.seed) + "/" + std::to_string(i);
      bytes.resize(2000 + i * 37, static_cast<char>(i));
      size_t at = 0;
      auto st = db_.TheVault().Put(
          [&](char* buf, size_t n) -> base::Result<size_t> {
            size_t k = std::min(n, bytes.size() - at);
            std::copy_n(bytes.data() + at, k, buf);
            at += k;
            return k;
          },
          "", "image/jpeg");
      if (!st) return std::unexpected(st.error());
      stored_.push_back(*st);
    }
    return {};
  }

  base::Status setup(store::Tx& tx) {
    for (const auto& f : stored_)
      if (auto s = store::RegisterObject(tx, f.sha256, f.size_bytes, "image/jpeg", f.rel_path); !s) return s;
    auto self = store::SelfIdentity(tx);
    if (!self) return std::unexpected(self.error());
    const int64_t nPeople = std::max<int64_t>(40, o_.messages / 1500);
    for (int64_t i = 0; i < nPeople; ++i) {
      std::string addr = "88017" + std::to_string(10'000'000 + i) + "@s.whatsapp.net";
      auto id = store::ResolveIdentity(tx, store::kAddrPN, addr, "md_live", o_.start);
      if (!id) return std::unexpected(id.error());
      if (i % 10 == 0) {
        if (auto s = store::AttachAddress(tx, *id, store::kAddrLID, std::to_string(90'000'000'000 + i) + "@lid",
                                          "md_live", o_.start);
            !s)
          return s;
      }
      const std::string name =
          (i % 2 ? kEnglish[i % kEnglish.size()] : kBengali[i % kBengali.size()]) + " " + std::to_string(i);
      if (i % 7 != 0) {
        if (auto s = store::AddName(tx, *id, i % 3 ? "push_name" : "contact_name", name, "", o_.start); !s) return s;
      }
      people_.push_back({*id, addr});
    }
    // Chat sizes fall off like a power law: a few very large groups, many small.
    const int64_t nChats = std::max<int64_t>(12, o_.messages / 2500);
    for (int64_t i = 0; i < nChats; ++i) {
      chat c;
      c.group = i % 3 != 2;
      if (c.group) {
        c.id = std::to_string(120363000000000000 + i) + "@g.us";
        int members = static_cast<int>(rand(3, std::min<int64_t>(60, nPeople)));
        for (int k = 0; k < members; ++k) c.members.push_back(static_cast<int>(rand(0, nPeople - 1)));
      } else {
        int who = static_cast<int>(i % nPeople);
        c.id = people_[who].addr;
        c.members = {who};
      }
      std::string name = c.group ? kTeams[i % kTeams.size()] + " " + std::to_string(i) : "";
      if (auto s = store::UpsertChat(tx, c.id, c.group ? "group" : "individual", name, "md_live", o_.start); !s)
        return s;
      if (i % 7 != 6) {
        if (auto s = store::SetChatKeep(tx, c.id, "full", "you"); !s) return s;
      }
      weights_.push_back(1.0 / std::pow(static_cast<double>(i + 1), 1.1));
      chats_.push_back(std::move(c));
    }
    pick_ = std::discrete_distribution<size_t>(weights_.begin(), weights_.end());
    return roleChats(tx, nPeople);
  }

  // Two complaint chats, a chat of test reports and one of other reports, all
  // kept in full; they are never picked for ordinary messages.
  base::Status roleChats(store::Tx& tx, int64_t nPeople) {
    const std::vector<std::pair<std::string, std::string>> made = {{"Complaints Dhaka", "complaints"},
                                                                   {"Complaints Chattogram", "complaints"},
                                                                   {"QA test reports", "tests"},
                                                                   {"Field reports", "other"}};
    for (size_t i = 0; i < made.size(); ++i) {
      chat c;
      c.group = true;
      c.id = std::to_string(120363999000000000 + static_cast<int64_t>(i)) + "@g.us";
      for (int k = 0; k < 24; ++k) c.members.push_back(static_cast<int>(rand(0, nPeople - 1)));
      if (auto s = store::UpsertChat(tx, c.id, "group", made[i].first, "md_live", o_.start); !s) return s;
      if (auto s = store::SetChatKeep(tx, c.id, "full", "you"); !s) return s;
      if (auto s = store::SetChatRole(tx, c.id, made[i].second, "you"); !s) return s;
      (made[i].second == "complaints" ? complaint_ : reports_).push_back(chats_.size());
      chats_.push_back(std::move(c));
    }
    return {};
  }

  std::string words(int n, bool bengali) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += bengali ? kBengali[bengali_(rng_)] : vocab_[english_(rng_)];
    }
    return out;
  }

  std::string codeText() {
    int64_t k = rand(0, 4999);
    if (chance(0.5)) return "SR " + std::to_string(40'000'000 + k * 7);
    char a = static_cast<char>('A' + k % 26), b = static_cast<char>('A' + (k / 26) % 26);
    return "barcode " + std::to_string(1'000'000 + k) + a + b + std::to_string(1000 + k % 9000);
  }

  base::Status one(store::Tx& tx, int64_t i, int64_t raw, int64_t rawHistory) {
    const int64_t ts = o_.start + i * (o_.span / o_.messages) / 1000 * 1000;  // whole seconds: equal stamps happen
    const int64_t place = rand(0, 999);
    if (place < 40) return formPost(tx, i, ts, raw);
    if (place < 250) return report(tx, i, ts, raw);
    chat& c = chats_[pick_(rng_)];
    const bool mine = chance(0.15);
    const int who = c.members[static_cast<size_t>(rand(0, static_cast<int64_t>(c.members.size()) - 1))];
    store::Message m;
    m.ChatID = c.id;
    m.StanzaID = "GEN" + std::to_string(o_.seed) + "-" + std::to_string(i);
    m.FromMe = mine;
    if (!mine) {
      m.SenderIdentityID = people_[who].id;
      m.SenderAddr = people_[who].addr;
    }
    m.TsSent = ts;
    m.Source = chance(0.3) ? "md_history" : "md_live";
    m.RawID = m.Source == "md_history" ? rawHistory : raw;
    const int64_t roll = rand(0, 999);
    const bool bengali = chance(0.3);
    if (roll < 850) {
      m.Kind = "text";
      m.Body = words(static_cast<int>(rand(2, 18)), bengali);
    } else if (roll < 930) {
      m.Kind = "image";
      store::Media md;
      md.MediaType = "image";
      md.Mime = "image/jpeg";
      md.Width = 1600;
      md.Height = 1200;
      md.FileLength = rand(50'000, 3'000'000);
      if (chance(0.5)) md.StoredSHA = stored_[static_cast<size_t>(rand(0, 63))].sha256;
      m.Media = md;
      if (chance(0.3)) m.Caption = words(static_cast<int>(rand(1, 8)), bengali);
    } else if (roll < 960) {
      m.Kind = "video";
      m.Media = store::Media{.MediaType = "video", .Mime = "video/mp4", .FileLength = rand(1'000'000, 30'000'000)};
    } else if (roll < 980) {
      m.Kind = "ptt";
      m.Media = store::Media{.MediaType = "audio", .Mime = "audio/ogg", .DurationS = 12, .IsPTT = true};
    } else if (roll < 990) {
      m.Kind = "document";
      m.Media = store::Media{.MediaType = "document", .Mime = "application/pdf", .FileName = "report.pdf"};
    } else {
      m.Kind = "sticker";
      m.Media = store::Media{.MediaType = "sticker", .Mime = "image/webp"};
    }
    if (chance(0.01)) m.Body += (m.Body.empty() ? "" : " ") + codeText();
    // Later mentions of a complaint's SR or barcode.
    if (!forms_.empty() && chance(0.004)) {
      const auto& f = any(forms_);
      m.Body += (m.Body.empty() ? "" : " ") + (f.sr.empty() || chance(0.4) ? f.barcode : "SR " + f.sr) + " " +
                words(static_cast<int>(rand(1, 5)), bengali);
    }
    // Model numbers: each one in a message or two.
    if (chance(0.005))
      m.Body += std::string(m.Body.empty() ? "" : " ") + "model RT-" + std::to_string(rand(100'000, 999'999));
    const chat::recent* parent = nullptr;
    if (!c.last.empty() && chance(0.05)) {
      parent = &c.last[static_cast<size_t>(rand(0, static_cast<int64_t>(c.last.size()) - 1))];
      m.QuotedStanzaID = parent->stanza;
      m.QuotedPreview = parent->text.substr(0, 60);
    }
    auto up = store::UpsertMessage(tx, m);
    if (!up) return std::unexpected(up.error());
    if (parent != nullptr) {
      if (auto s = store::AddRelation(tx, parent->id, up->id, "reply", store::kOriginExplicit, 0, 1); !s) return s;
    }
    if (m.Kind == "image" && chance(0.2)) {
      for (int k = 1, n = static_cast<int>(rand(1, 4)); k <= n; ++k) {
        store::Message a = m;
        a.StanzaID += "-" + std::to_string(k);
        a.TsSent += k;
        a.Caption.clear();
        a.Body.clear();
        a.QuotedStanzaID.clear();
        a.QuotedPreview.clear();
        auto member = store::UpsertMessage(tx, a);
        if (!member) return std::unexpected(member.error());
        if (auto s = store::AddRelation(tx, up->id, member->id, "album_member", store::kOriginExplicit, 0, 1); !s)
          return s;
      }
    }
    if (chance(0.03)) {
      for (int k = 0, n = static_cast<int>(rand(1, 3)); k < n; ++k) {
        const auto& r = people_[static_cast<size_t>(
            c.members[static_cast<size_t>(rand(0, static_cast<int64_t>(c.members.size()) - 1))])];
        if (auto s = store::RecordReaction(tx, c.id, m.StanzaID, mine, r.id, ts + 1000 + k,
                                           kEmoji[static_cast<size_t>(rand(0, 5))], "md_live", raw);
            !s)
          return s;
      }
    }
    if (m.Kind == "text" && !mine && chance(0.005)) {
      if (auto s = store::RecordEdit(tx, c.id, m.StanzaID, false, m.SenderIdentityID, ts + 60'000, m.Body + " (edited)",
                                     "", m.StanzaID + "-e", "md_live", raw);
          !s)
        return s;
    }
    if (chance(0.003)) {
      if (auto s = store::RecordRevoke(tx, c.id, m.StanzaID, mine, ts + 120'000, "md_live", raw); !s) return s;
    }
    // An export of the largest chat brings copies of the owner's texts, which
    // the archive pairs with their live messages and merges.
    if (mine && m.Kind == "text" && &c == &chats_[0] && chance(0.3)) {
      store::Message x;
      x.ChatID = c.id;
      x.FromMe = true;
      x.Kind = "text";
      x.TsSent = ts / 60'000 * 60'000;
      x.TsPrecision = "min";
      x.Body = m.Body;
      x.Source = "export_txt";
      x.RawID = rawExport_;
      x.ExportKey = "line " + std::to_string(i);
      if (auto r = store::UpsertMessage(tx, x); !r) return std::unexpected(r.error());
    }
    c.last.push_back({m.StanzaID, up->id, mine, m.Body});
    if (c.last.size() > 50) c.last.erase(c.last.begin());
    return {};
  }

  // One complaint form in one of the ways staff write them; an empty SR for a
  // form without one.
  std::string formText(const std::string& sr, const std::string& barcode, int expert) {
    static const std::vector<std::string> problemsEn = {"Not cooling", "Noise from back",         "Door broken",
                                                        "Gas leak",    "Compressor not starting", "Water leaking"};
    static const std::vector<std::string> problemsBn = {"ঠান্ডা হয় না", "শব্দ করে", "দরজা ভাঙা", "গ্যাস লিক"};
    static const std::vector<std::string> problemsBl = {"thanda hoy na", "sobdo kore", "pani pore", "gas nai"};
    static const std::vector<std::string> centres = {"Mirpur", "Mirpur ", "mirpur", "Bogura", "Uttara", "Khulna"};
    const std::string model = "RT-" + std::to_string(180 + rand(0, 8) * 10);
    const std::string sale =
        std::to_string(rand(1, 28)) + "-" + std::to_string(rand(1, 12)) + "-20" + std::to_string(rand(21, 24));
    switch (rand(0, 2)) {
      case 0:
        return "Service centre: " + any(centres) + "\nExpert ID: " + std::to_string(expert) +
               (sr.empty() ? "" : "\nSR No: " + sr) + "\nBarcode: " + barcode + "\nModel: " + model +
               "\nWithin warranty: yes\nSales date: " + sale + "\nActual problem: " + any(problemsEn) +
               "\nDetails: " + words(static_cast<int>(rand(3, 12)), false);
      case 1:
        return (sr.empty() ? "" : "এসআর নং: " + sr + "\n") + "বারকোড: " + barcode + "\nমডেল: " + model +
               "\nসমস্যা: " + any(problemsBn) + "\nবিস্তারিত: " + words(static_cast<int>(rand(3, 10)), true);
      default:
        return "Csm: " + any(centres) + (sr.empty() ? "" : "\nSr: " + sr) + "\nBarcode: " + barcode +
               "\nWarranty: ha\nSales: " + sale + "\nProblem: " + any(problemsBl) + "\nDetails: " + any(problemsBl) +
               " " + words(static_cast<int>(rand(1, 6)), false);
    }
  }

  std::string unitCode() {
    const int64_t k = rand(0, std::max<int64_t>(50, o_.messages / 40));  // some units come back
    return std::to_string(5'150'201 + k % 1000) + std::string(1, static_cast<char>('A' + k % 26)) +
           std::string(1, static_cast<char>('A' + (k / 26) % 26)) + std::to_string(1000 + k % 9000);
  }

  // A form post in a complaint chat, with what comes around it: a burst of
  // further forms by the same sender, photo sets and albums, replies, reposts,
  // edits and deletions.
  base::Status formPost(store::Tx& tx, int64_t i, int64_t ts, int64_t raw) {
    chat& c = chats_[any(complaint_)];
    const int who = any(c.members);
    const int n = chance(0.1) ? static_cast<int>(rand(3, 5)) : 1;  // a burst: a backlog posted in one go
    for (int k = 0; k < n; ++k) {
      const int64_t at = ts + k * 90'000;
      store::Message m;
      m.ChatID = c.id;
      m.StanzaID = "GEN" + std::to_string(o_.seed) + "-F" + std::to_string(i) + "-" + std::to_string(k);
      m.SenderIdentityID = people_[who].id;
      m.SenderAddr = people_[who].addr;
      m.TsSent = at;
      m.Source = "md_live";
      m.RawID = raw;
      m.Kind = "text";
      form f;
      const int64_t roll = rand(0, 99);
      if (roll < 8 && !forms_.empty()) {  // a repost of an earlier form
        f = any(forms_);
        m.Body = f.text;
      } else {
        f.sr = roll < 20 ? "" : std::to_string(2'405'000'000 + nextSR_++);
        f.barcode = unitCode();
        f.text = formText(f.sr, f.barcode, static_cast<int>(rand(100, 160)));
        m.Body = f.text;
        if (roll >= 20 && roll < 26) {  // two forms in one post
          form g;
          g.sr = std::to_string(2'405'000'000 + nextSR_++);
          g.barcode = unitCode();
          g.text = formText(g.sr, g.barcode, static_cast<int>(rand(100, 160)));
          m.Body += "\n\n" + g.text;
        }
      }
      if (chance(0.1)) {  // the form as the caption of a photo
        m.Kind = "image";
        m.Caption = m.Body;
        m.Body.clear();
        m.Media = store::Media{.MediaType = "image", .Mime = "image/jpeg", .FileLength = rand(50'000, 900'000)};
      }
      auto up = store::UpsertMessage(tx, m);
      if (!up) return std::unexpected(up.error());
      f.id = up->id;
      f.stanza = m.StanzaID;
      f.chat = c.id;
      forms_.push_back(f);
      if (chance(0.02)) {
        if (auto s = store::RecordEdit(tx, c.id, m.StanzaID, false, m.SenderIdentityID, at + 300'000,
                                       m.Body + "\nDetails: checked again", "", m.StanzaID + "-e", "md_live", raw);
            !s)
          return s;
      }
      if (chance(0.01)) {
        if (auto s = store::RecordRevoke(tx, c.id, m.StanzaID, false, at + 400'000, "md_live", raw); !s) return s;
      }
      if (chance(0.45)) {
        if (auto s = photoSet(tx, c, who, m.StanzaID, at, raw, f.barcode); !s) return s;
      }
      if (chance(0.25)) {  // a reply to the form
        store::Message r;
        const int other = any(c.members);
        r.ChatID = c.id;
        r.StanzaID = m.StanzaID + "-r";
        r.SenderIdentityID = people_[other].id;
        r.SenderAddr = people_[other].addr;
        r.TsSent = at + rand(60'000, 3'600'000);
        r.Source = "md_live";
        r.RawID = raw;
        r.Kind = chance(0.3) ? "image" : "text";
        if (r.Kind == "image") r.Media = store::Media{.MediaType = "image", .Mime = "image/jpeg", .FileLength = 80'000};
        r.Body = r.Kind == "text" ? words(static_cast<int>(rand(2, 8)), chance(0.5)) : "";
        r.QuotedStanzaID = m.StanzaID;
        r.QuotedPreview = m.Body.substr(0, 60);
        auto ru = store::UpsertMessage(tx, r);
        if (!ru) return std::unexpected(ru.error());
        if (auto s = store::AddRelation(tx, up->id, ru->id, "reply", store::kOriginExplicit, 0, 1); !s) return s;
      }
    }
    return {};
  }

  // Photos the sender posts after a form, as an album when there are several;
  // now and then one whose barcode was found by the scan.
  base::Status photoSet(store::Tx& tx, chat& c, int who, const std::string& after, int64_t at, int64_t raw,
                        const std::string& barcode) {
    int64_t root = 0;
    for (int k = 0, n = static_cast<int>(rand(1, 4)); k < n; ++k) {
      store::Message p;
      p.ChatID = c.id;
      p.StanzaID = after + "-p" + std::to_string(k);
      p.SenderIdentityID = people_[who].id;
      p.SenderAddr = people_[who].addr;
      p.TsSent = at + 15'000 + k * 2'000;
      p.Source = "md_live";
      p.RawID = raw;
      p.Kind = "image";
      store::Media md{.MediaType = "image",
                      .Mime = "image/jpeg",
                      .FileLength = rand(50'000, 900'000),
                      .Width = 1200,
                      .Height = 1600};
      if (chance(0.08)) {  // its own stored file, with the unit's barcode found in it
        std::string bytes = "\xFF\xD8\xFF\xE0 scanned " + std::to_string(o_.seed) + "/" + p.StanzaID;
        size_t pos = 0;
        auto st = db_.TheVault().Put(
            [&](char* buf, size_t want) -> base::Result<size_t> {
              const size_t got = std::min(want, bytes.size() - pos);
              std::copy_n(bytes.data() + pos, got, buf);
              pos += got;
              return got;
            },
            "", "image/jpeg");
        if (!st) return std::unexpected(st.error());
        if (auto s = store::RegisterObject(tx, st->sha256, st->size_bytes, "image/jpeg", st->rel_path); !s) return s;
        md.StoredSHA = st->sha256;
        scans_.emplace_back(st->sha256, barcode);
      } else if (chance(0.5)) {
        md.StoredSHA = stored_[static_cast<size_t>(rand(0, 63))].sha256;
      }
      p.Media = md;
      if (k == 0 && chance(0.2)) p.Caption = words(static_cast<int>(rand(1, 5)), chance(0.5));
      auto up = store::UpsertMessage(tx, p);
      if (!up) return std::unexpected(up.error());
      if (k == 0) {
        root = up->id;
      } else if (auto s = store::AddRelation(tx, root, up->id, "album_member", store::kOriginExplicit, 0, 1); !s) {
        return s;
      }
    }
    return {};
  }

  // A message of a labelled report in the tests or the other chat: one person's
  // lines of label and value, a few minutes apart, now and then with a photo.
  base::Status report(store::Tx& tx, int64_t i, int64_t ts, int64_t raw) {
    static const std::vector<std::string> labels = {"Model",   "Test", "Temp",  "Result", "Voltage", "Hours",
                                                    "Remarks", "Line", "Shift", "মডেল",   "ফলাফল"};
    chat& c = chats_[any(reports_)];
    store::Message m;
    const int who = any(c.members);
    m.ChatID = c.id;
    m.StanzaID = "GEN" + std::to_string(o_.seed) + "-R" + std::to_string(i);
    m.SenderIdentityID = people_[who].id;
    m.SenderAddr = people_[who].addr;
    m.TsSent = ts;
    m.Source = "md_live";
    m.RawID = raw;
    m.Kind = "text";
    for (int k = 0, n = static_cast<int>(rand(1, 6)); k < n; ++k) {
      m.Body += (k ? "\n" : "") + any(labels) + ": " + words(static_cast<int>(rand(1, 3)), chance(0.2));
    }
    if (chance(0.1)) m.Body += "\n" + words(static_cast<int>(rand(3, 10)), chance(0.3));
    if (chance(0.15)) {
      m.Kind = "image";
      m.Caption = m.Body;
      m.Body.clear();
      m.Media = store::Media{.MediaType = "image", .Mime = "image/jpeg", .FileLength = rand(50'000, 900'000)};
      if (chance(0.5)) m.Media->StoredSHA = stored_[static_cast<size_t>(rand(0, 63))].sha256;
    }
    if (auto up = store::UpsertMessage(tx, m); !up) return std::unexpected(up.error());
    return {};
  }

  // What the user decided on the cases, and the barcodes the scan found.
  base::Status decisions(store::Tx& tx) {
    static const std::vector<std::string> statuses = {"unit-asked", "unit-in-qa", "with-ri", "closed"};
    auto& conn = tx.Conn();
    const form* last = nullptr;
    for (const auto& f : forms_) {
      if (!f.sr.empty() && chance(0.04)) {
        if (auto s = conn.Exec("INSERT OR REPLACE INTO case_note(case_key, failure_type, status, note, updated_at) "
                               "VALUES(?, ?, ?, ?, ?)",
                               "sr:" + f.sr, chance(0.3) ? "Compressor" : "", any(statuses),
                               chance(0.5) ? words(5, false) : "", tx.Now);
            !s)
          return s;
      }
      if (chance(0.01)) {
        if (auto s = conn.Exec("INSERT OR REPLACE INTO case_review(key, decision, updated_at) VALUES(?, ?, ?)",
                               "msg:" + std::to_string(f.id), "not-complaint", tx.Now);
            !s)
          return s;
      }
      if (last != nullptr && !last->sr.empty() && chance(0.01)) {
        const std::string other = f.sr.empty() ? "msg:" + f.chat + "/" + f.stanza : "sr:" + f.sr;
        if (other != "sr:" + last->sr) {
          if (auto s = conn.Exec("INSERT OR REPLACE INTO case_review(key, decision, updated_at) VALUES(?, ?, ?)",
                                 "pair:sr:" + last->sr + "|" + other, chance(0.5) ? "same" : "different", tx.Now);
              !s)
            return s;
        }
      }
      last = &f;
    }
    for (const auto& [sha, code] : scans_) {
      if (auto s = conn.Exec("INSERT OR IGNORE INTO media_scan(sha256, state, frames, tries, scanned_at) "
                             "VALUES(?, 'found', 1, 1, ?)",
                             sqlite::Blob{sha}, tx.Now);
          !s)
        return s;
      if (auto s = conn.Exec("INSERT OR IGNORE INTO media_code(sha256, value) VALUES(?, ?)", sqlite::Blob{sha}, code);
          !s)
        return s;
    }
    return store::SyncMediaCodes(tx);
  }

  base::Status messages(store::Tx& tx, int64_t first, int64_t n) {
    auto raw = store::AppendRaw(tx, "md_live", "message", "generated batch " + std::to_string(first));
    auto rawHistory = store::AppendRaw(tx, "md_history", "history", "generated history " + std::to_string(first));
    auto rawExport = store::AppendRaw(tx, "export_txt", "export", "generated export " + std::to_string(first));
    if (!raw || !rawHistory || !rawExport) return base::Fail("append raw");
    rawExport_ = *rawExport;
    // Thousands of messages in one write: no savepoint per message, and the
    // search texts go in a batch at a time.
    // A large archive's indexes outgrow the default page cache long before the
    // end; a cache of its own keeps the later batches as fast as the first.
    if (first == 0)
      if (auto s = tx.Conn().ExecScript("PRAGMA cache_size=-1048576"); !s) return s;
    store::Tx::WholeWrite whole(tx);
    for (int64_t i = first; i < first + n; ++i)
      if (auto s = one(tx, i, *raw, *rawHistory); !s) return s;
    return {};
  }

  store::DB& db_;
  GenOptions o_;
  std::mt19937_64 rng_;
  const std::vector<std::string> vocab_ = vocabulary();
  std::discrete_distribution<size_t> english_;
  std::discrete_distribution<size_t> bengali_;
  std::vector<store::Stored> stored_;
  std::vector<person> people_;
  std::vector<chat> chats_;
  std::vector<double> weights_;
  std::discrete_distribution<size_t> pick_;
  int64_t rawExport_ = 0;

  struct form {
    std::string sr;  // empty for a form without one
    std::string barcode;
    std::string chat;
    int64_t id = 0;
    std::string stanza;
    std::string text;
  };
  std::vector<size_t> complaint_;  // indexes into the chats
  std::vector<size_t> reports_;
  std::vector<form> forms_;
  int64_t nextSR_ = 0;
  std::vector<std::pair<std::string, std::string>> scans_;  // file hash, barcode found in it
};

}  // namespace gen

// Writes a generated archive into a new data folder.
[[nodiscard]] inline base::Status Generate(const std::filesystem::path& dir, const GenOptions& o) {
  auto db = store::Open(dir);
  if (!db) return std::unexpected(db.error());
  gen::builder b(**db, o);
  auto s = b.run();
  // As a program left running would have it: the search indexes merged, so
  // that the benchmarks' first minutes don't merge them beside the requests.
  if (s) (*db)->Settle();
  (*db)->Close();
  return s;
}

// The generated archive of n messages under the temporary folder (or the folder
// named by PEL_BENCH_ARCHIVE), made on first use; null when it can't be made.
inline std::shared_ptr<store::DB> OpenOrGenerate(int64_t n) {
  std::filesystem::path dir;
  if (const char* p = std::getenv("PEL_BENCH_ARCHIVE")) {
    dir = p;
  } else {
    dir = std::filesystem::temp_directory_path() /
          ("pel-bench-archive-v" + std::to_string(kGenVersion) + "-" + std::to_string(n));
  }
  if (!std::filesystem::exists(dir / "generated")) {
    std::filesystem::remove_all(dir);
    std::cerr << "generating an archive of " << n << " messages in " << dir << "\n";
    GenOptions o;
    o.messages = n;
    o.progress = [](int64_t done, int64_t total) {
      if (done % 100'000 == 0 || done == total) std::cerr << "  " << done << " / " << total << "\n";
    };
    if (auto s = Generate(dir, o); !s) {
      std::cerr << "generate: " << s.error().Message() << "\n";
      return nullptr;
    }
    std::ofstream(dir / "generated") << n << "\n";
  }
  auto db = store::Open(dir);
  if (!db) {
    std::cerr << "open " << dir << ": " << db.error().Message() << "\n";
    return nullptr;
  }
  return *db;
}

}  // namespace pel::bench
