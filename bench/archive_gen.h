#pragma once
// A realistic archive of N messages for the benchmarks of the pages, written
// through the archive store's own API: chats of every size (a few very large
// groups, many small ones and one-to-one chats), English and Bengali text,
// service-request numbers and barcodes in about 1 % of messages, media rows
// (some with stored files shared between messages), replies, albums,
// reactions, edits, deletions and export copies merged into their live
// messages. The same seed gives the same archive.
//
// OpenOrGenerate keeps one generated archive per size under the temporary
// folder, so every benchmark run after the first reuses it.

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

struct GenOptions {
  int64_t messages = 1'000'000;
  uint64_t seed = 1;
  int64_t start = 1'640'995'200'000;  // 2022-01-01 UTC
  int64_t span = 3LL * 365 * 86'400'000;
  std::function<void(int64_t done, int64_t total)> progress;
};

namespace gen {

inline const std::vector<std::string> kEnglish = {
    "the", "fridge", "is", "not", "cooling", "customer", "called", "again", "today", "tomorrow", "please",
    "check", "compressor", "gas", "leak", "door", "seal", "broken", "replaced", "done", "visit", "address",
    "shop", "warranty", "card", "photo", "sent", "model", "serial", "noise", "water", "freezer", "bottom",
    "top", "light", "thermostat", "board", "power", "supply", "voltage", "stabilizer", "technician", "on",
    "the", "way", "waiting", "for", "parts", "delivered", "installed", "ok", "thanks", "sir", "madam",
    "and", "then", "there", "other", "with", "this", "that", "unit", "report", "closed", "open", "pending",
    "service", "centre", "Dhaka", "Chittagong", "Sylhet", "Khulna", "Rajshahi", "branch", "manager", "team",
    "ice", "maker", "handle", "shelf", "glass", "rust", "paint", "dent", "transport", "damage", "claim"};
inline const std::vector<std::string> kBengali = {
    "ফ্রিজ", "ঠান্ডা", "হচ্ছে", "না", "গ্রাহক", "ফোন", "করেছেন", "আজকে", "কালকে", "দেখুন", "কম্প্রেসার",
    "গ্যাস", "লিক", "দরজা", "ভাঙা", "বদলানো", "হয়েছে", "ঠিক", "আছে", "দোকান", "ওয়ারেন্টি", "কার্ড",
    "ছবি", "পাঠালাম", "মডেল", "শব্দ", "পানি", "বাতি", "বোর্ড", "বিদ্যুৎ", "টেকনিশিয়ান", "আসছে", "ধন্যবাদ",
    "স্যার", "ম্যাডাম", "এবং", "তারপর", "রিপোর্ট", "বন্ধ", "খোলা", "সার্ভিস", "সেন্টার", "ঢাকা", "শাখা"};
inline const std::vector<std::string> kEmoji = {"👍", "❤️", "🙏", "😂", "😮", "✅"};
inline const std::vector<std::string> kTeams = {"Service team", "Installers", "Dhaka North", "Complaints",
                                                "Spare parts", "Dealers", "Field staff", "Warehouse"};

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
  const std::vector<std::string> syl = {"ka", "ri", "mo", "tin", "sha", "hid", "ra", "hman", "jo", "bed",
                                        "nu", "rul", "is", "lam", "ha", "san"};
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
    return {};
  }

 private:
  int64_t rand(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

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
    chat& c = chats_[pick_(rng_)];
    const int64_t ts = o_.start + i * (o_.span / o_.messages) / 1000 * 1000;  // whole seconds: equal stamps happen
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
    // Model numbers: each one in a message or two.
    if (chance(0.005)) m.Body += std::string(m.Body.empty() ? "" : " ") + "model RT-" + std::to_string(rand(100'000, 999'999));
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
        const auto& r = people_[static_cast<size_t>(c.members[static_cast<size_t>(
            rand(0, static_cast<int64_t>(c.members.size()) - 1))])];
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

  base::Status messages(store::Tx& tx, int64_t first, int64_t n) {
    auto raw = store::AppendRaw(tx, "md_live", "message", "generated batch " + std::to_string(first));
    auto rawHistory = store::AppendRaw(tx, "md_history", "history", "generated history " + std::to_string(first));
    auto rawExport = store::AppendRaw(tx, "export_txt", "export", "generated export " + std::to_string(first));
    if (!raw || !rawHistory || !rawExport) return base::Fail("append raw");
    rawExport_ = *rawExport;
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
};

}  // namespace gen

// Writes a generated archive into a new data folder.
[[nodiscard]] inline base::Status Generate(const std::filesystem::path& dir, const GenOptions& o) {
  auto db = store::Open(dir);
  if (!db) return std::unexpected(db.error());
  gen::builder b(**db, o);
  auto s = b.run();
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
    dir = std::filesystem::temp_directory_path() / ("pel-bench-archive-" + std::to_string(n));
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
