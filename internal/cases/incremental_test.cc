// The kept builder against fresh full builds: after every edit of a seeded
// run of edits of every kind the archive sees, the index it brings up edit by
// edit (and the case list's figures counted on from the last ones) equal what
// a full build makes; one edit of each kind on a few posts; and the cases
// where it must read every candidate again.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"
#include "internal/cases/testutil.h"
#include "internal/store/store.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::cases {
namespace {

using store::testutil::MessageArchive;
using store::testutil::MustWrite;

constexpr int64_t kT0 = 1710028800000;  // 10 Mar 2024 06:00 in Dhaka
constexpr int64_t kHour = 3600000;

// Everything of an index a page can see, but the build time.
std::string dump(const Index& ix) {
  base::Json j;
  base::Json cases = base::Json::array();
  for (const auto& c : ix.Cases) {
    base::Json one = *c;
    one["fields"] = testutil::Render({c->Fields});
    one["evidence"] = c->Evidence;
    cases.push_back(std::move(one));
  }
  j["cases"] = std::move(cases);
  base::Json keys = base::Json::array();
  for (const auto& [k, c] : ix.ByKey) keys.push_back(k + " " + c->Key);
  j["byKey"] = std::move(keys);
  j["types"] = ix.Types;
  j["unread"] = ix.Unread;
  j["orphans"] = ix.Orphans;
  j["owner"] = ix.Owner;
  j["byHand"] = ix.ByHand;
  j["doubt"] = ix.Doubt;
  j["elsewhere"] = ix.Elsewhere;
  j["marked"] = ix.Marked;
  return j.dump(1);
}

const std::vector<std::string> kChats = {"c1@g.us", "c2@g.us", "c3@g.us"};
const std::vector<std::string> kSRs = {"24050001", "24050002", "24050003", "24050004", "24050005"};
const std::vector<std::string> kCodes = {"5150201AA1234", "5150201AB2345", "5150201AC3456"};
const std::string kIgnored = "o@g.us";  // role "ignore", not kept in full
const std::vector<std::string> kProblems = {"noise", "not cooling", "door broken", "gas leak", "compressor noise"};

// A run of random changes over a small archive of three chats and four people.
class Changes {
 public:
  Changes(store::DB& db, uint64_t seed) : db_(db), rng_(seed) {}

  void setup() {
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      for (const auto& c : kChats) {
        if (auto s = store::UpsertChat(tx, c, "group", "", "md_live"); !s) return s;
        if (auto s = store::SetChatKeep(tx, c, "full", "you"); !s) return s;
      }
      if (auto s = store::SetChatRole(tx, "c1@g.us", "complaints", "you"); !s) return s;
      if (auto s = store::SetChatRole(tx, "c2@g.us", "complaints", "you"); !s) return s;
      if (auto s = store::UpsertChat(tx, "export:shop", "group", "Shop", "export_txt"); !s) return s;
      // Mentions come from every chat, this one too.
      if (auto s = store::UpsertChat(tx, kIgnored, "group", "", "md_live"); !s) return s;
      if (auto s = store::SetChatRole(tx, kIgnored, "ignore", "you"); !s) return s;
      for (int i = 0; i < 4; ++i) {
        const std::string pn = "8801700000" + std::to_string(i) + "@s.whatsapp.net";
        auto id = store::ResolveIdentity(tx, store::kAddrPN, pn, "md_live");
        if (!id) return std::unexpected(id.error());
        const std::string lid = "9000" + std::to_string(i) + "@lid";
        if (auto s = store::AttachAddress(tx, *id, store::kAddrLID, lid, "md_live"); !s) return s;
        people_.push_back({*id, pn, lid});
      }
      return base::Ok();
    });
  }

  // Makes one change and names it.
  std::string step() {
    switch (pick(22)) {
      case 15:
        return photo();
      case 16:
        return relate();
      case 17:
        return unrelate();
      case 18:
        return fetch();
      case 19:
        return scan();
      case 20:
        return placeByHand();
      case 21:
        return mention();
      case 0:
      case 1:
      case 2:
        return post(formText(), pick(3) == 0);
      case 3:
        return repost();
      case 4:
        return edit();
      case 5:
        return revoke();
      case 6:
        return deleteForMe();
      case 7:
        return exportCopy();
      case 8:
        return linkExport();
      case 9:
        return role();
      case 10:
        return keep();
      case 11:
        return decision();
      case 12:
        return pick(2) ? rules() : types();
      case 13:
        return mergePeople();
      default:
        return post(pick(2) ? "ok, on the way" : "Visit at 10:30\nroom 5\nbring the\nform", false);
    }
  }

  // Changes to the evidence around the posts, which never call for a fresh
  // reading either.
  std::string evidenceStep() {
    switch (pick(7)) {
      case 0:
        return photo();
      case 1:
        return relate();
      case 2:
        return unrelate();
      case 3:
        return fetch();
      case 4:
        return scan();
      case 5:
        return placeByHand();
      default:
        return mention();
    }
  }

  // A new form post, which the log always records.
  std::string postForm() { return post(formText(), false); }

  // Changes to the messages only, which never call for a fresh reading.
  std::string messageStep() {
    switch (pick(4)) {
      case 0:
        return post(formText(), false);
      case 1:
        return repost();
      case 2:
        return edit();
      default:
        return revoke();
    }
  }

  // A decision of the case pages about the cases of ix, and whether a kept
  // builder applies it in place.
  std::pair<std::string, bool> caseDecision(const Index& ix) {
    const base::Context ctx;
    base::Status s;
    std::pair<std::string, bool> out;
    const Case* c = ix.Cases.empty() ? nullptr : ix.Cases[pick(ix.Cases.size())].get();
    static const std::vector<std::string> statuses = {"", "closed", "unit-asked", "no such status"};
    switch (c ? pick(7) : 1) {
      case 0: {
        std::string type = pick(2) ? "" : (pick(2) ? any(ix.Types).Name : "Compressor");
        s = SetNote(ctx, db_, c->Key, type, any(statuses), pick(2) ? "call back" : "");
        out = {"note on " + c->Key + " type " + type, true};
        break;
      }
      case 1: {  // a case that is gone, or not there yet
        const std::string key = "sr:" + any(kSRs) + (pick(2) ? "0" : "");
        s = SetNote(ctx, db_, key, pick(2) ? "Noise" : "", any(statuses), pick(2) ? "gone?" : "");
        out = {"note on " + key, true};
        break;
      }
      case 2:
        s = SetChecked(ctx, db_, c->Key, CheckSig(*c), pick(3) == 0);
        out = {"acknowledge " + c->Key, true};
        break;
      case 3: {
        const std::string key = pick(2) && !ids_.empty() ? "msg:" + std::to_string(any(ids_)) : "chat:" + any(kChats);
        s = MarkNotComplaint(ctx, db_, key, pick(3) == 0);
        out = {"not a complaint " + key, true};
        break;
      }
      case 4: {
        for (const auto& o : ix.Orphans) {
          if (o.Photo == 0) {
            s = ForgetOrphan(ctx, db_, o.Key, 0);
            return {"forget the note of " + o.Key, true};
          }
        }
        s = SetNote(ctx, db_, c->Key, "", "", "");
        out = {"note cleared on " + c->Key, true};
        break;
      }
      case 5: {  // always a change: the other answer than the stored one
        const std::string key = c->Key + "|sr:" + any(kSRs);
        const auto stored = loadPairs(ctx, db_);
        auto it = stored.find(key);
        s = SetPair(ctx, db_, "pair:" + key, it != stored.end() && it->second ? "different" : "same");
        out = {"pair decision on " + key, false};
        break;
      }
      default: {
        if (media_.empty()) return caseDecision(ix);
        const int64_t id = any(media_);
        const auto stored = loadMediaChoices(ctx, db_);
        auto it = stored.find(id);
        const std::string to = it != stored.end() && it->second == c->Key ? "not:" + c->Key : c->Key;
        s = SetMediaCase(ctx, db_, id, to, false);
        out = {"media placed on " + to, false};
        break;
      }
    }
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }

  // Media messages without a form, and the messages written as posts.
  const std::vector<int64_t>& media() const { return media_; }
  const std::vector<int64_t>& posts() const { return posts_; }
  std::string addPhoto() { return photo(); }
  std::string addRelations() { return relate(); }
  std::string merge() { return mergePeople(); }
  // A change to a message, then the change log pruned past it (or emptied).
  std::string pruneLog() {
    messageStep();
    const bool all = pick(2) == 0;
    MustWrite(db_, [&](store::Tx& tx) {
      return tx.Conn().Exec(all ? "DELETE FROM message_change"
                                : "DELETE FROM message_change WHERE seq < (SELECT MAX(seq) FROM message_change)");
    });
    return all ? "change log emptied" : "change log pruned";
  }
  // A photo in the chat of the n-th message sent, that long after it, from
  // its sender or from another person.
  int64_t photoNear(size_t n, bool sameSender, int64_t afterMS) {
    const sent near = sent_.at(n);
    const person* other = &people_.front();
    for (const auto& p : people_) {
      if (p.id != near.sender) other = &p;
    }
    int64_t id = 0;
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      store::Message w;
      w.ChatID = near.chat == "export:shop" ? kChats[0] : near.chat;
      w.StanzaID = "P" + std::to_string(++n_);
      w.FromMe = sameSender && near.me;
      if (!w.FromMe) {
        w.SenderIdentityID = sameSender ? near.sender : other->id;
        w.SenderAddr = sameSender ? "" : other->pn;
      }
      w.TsSent = near.ts + afterMS;
      w.Source = "md_live";
      w.RawID = raw(tx);
      w.Kind = "image";
      w.Media = store::Media{.MediaType = "image", .Mime = "image/jpeg", .FileLength = 1000};
      auto up = store::UpsertMessage(tx, w);
      if (!up) return std::unexpected(up.error());
      media_.push_back(up->id);
      id = up->id;
      return base::Ok();
    });
    return id;
  }
  // A post in the chat and from the sender of the n-th message sent, that
  // long after it.
  int64_t postLike(size_t n, const std::string& text, int64_t afterMS) {
    const sent near = sent_.at(n);
    const sent m{near.chat == "export:shop" ? kChats[0] : near.chat,
                 "L" + std::to_string(++n_),
                 near.me,
                 near.sender,
                 near.ts + afterMS,
                 text};
    const person* p = &people_.front();
    for (const auto& q : people_) {
      if (q.id == near.sender) p = &q;
    }
    return send(m, *p, false);
  }
  const std::string& chatOf(size_t n) const { return sent_.at(n).chat; }
  // The first message sent in another chat than the n-th.
  size_t sentElsewhere(size_t n) const {
    for (size_t i = 0; i < sent_.size(); ++i) {
      if (sent_[i].chat != sent_.at(n).chat) return i;
    }
    return n;
  }

 private:
  struct person {
    std::string id, pn, lid;
  };
  struct sent {
    std::string chat, stanza;
    bool me;
    std::string sender;
    int64_t ts;
    std::string text;
  };

  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  template <class T>
  const T& any(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  std::string formText() {
    const std::string sr = any(kSRs), code = any(kCodes), problem = any(kProblems);
    const std::string label = useFridgeCode_ && pick(2) ? "Fridge code" : "Barcode";
    switch (pick(7)) {
      case 0:
        return "SR: " + sr + "\n" + label + ": " + code + "\nModel: RT-185\nProblem: " + problem;
      case 1:  // no SR: paired with an SR case of the unit, or a case of its own
        return label + ": " + code + "\nExpert ID: 77\nModel: RT-185\nProblem: " + problem;
      case 2:  // two forms in one post
        return "SR: " + sr + "\nModel: RT-185\nProblem: " + problem + "\n\nSR: " + any(kSRs) +
               "\nModel: RT-250\nProblem: " + any(kProblems);
      case 3:
        return "Service centre: Mirpur\nSR No: " + sr + "\nBarcode: " + code +
               "\nSales date: 12-01-2024\nActual problem: " + problem + "\nDetails: fan touching the cover";
      case 4:  // looks like a form but is not read as one
        return "Model: RT-185\nActual problem: " + problem + "\nDetails: customer called twice";
      case 5:  // a form with text left over
        return "SR: " + sr + "\nProblem: " + problem + "\nCustomer wants a call after 5 pm\nWarranty: yes";
      default:
        return "সার্ভিস রিকোয়েস্ট: " + sr + "\nবারকোড: " + code + "\nসমস্যা: ঠান্ডা হয় না";
    }
  }

  int64_t raw(store::Tx& tx, std::string_view source = "md_live") { return store::testutil::Raw(tx, source); }

  std::string post(const std::string& text, bool asCaption) {
    sent m{any(kChats), "S" + std::to_string(++n_), pick(5) == 0, "", kT0 + static_cast<int64_t>(pick(400)) * kHour / 2,
           text};
    const person* pp = &any(people_);
    // Now and then a few minutes from an earlier post of the same person, so
    // that photo sets fall between posts and batches form.
    if (!sent_.empty() && pick(4) == 0) {
      const sent& near = any(sent_);
      if (near.chat != kIgnored) {
        m.chat = near.chat;
        m.me = near.me;
        m.ts = near.ts + (static_cast<int64_t>(pick(13)) - 6) * kHour / 60;
        for (const auto& q : people_) {
          if (q.id == near.sender) pp = &q;
        }
      }
    }
    const person& p = *pp;
    if (!m.me) m.sender = p.id;
    send(m, p, asCaption);
    return "post";
  }

  // Writes the message as a post from p (unless from me) and keeps it.
  int64_t send(const sent& m, const person& p, bool asCaption) {
    int64_t id = 0;
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      store::Message w;
      w.ChatID = m.chat;
      w.StanzaID = m.stanza;
      w.FromMe = m.me;
      if (!m.me) {
        w.SenderIdentityID = p.id;
        w.SenderAddr = p.pn;
      }
      w.TsSent = m.ts;
      w.Source = "md_live";
      w.RawID = raw(tx);
      if (asCaption) {
        w.Kind = "image";
        w.Caption = m.text;
        w.Media = store::Media{.MediaType = "image", .Mime = "image/jpeg", .FileLength = 1000};
      } else {
        w.Kind = "text";
        w.Body = m.text;
      }
      auto up = store::UpsertMessage(tx, w);
      if (!up) return std::unexpected(up.error());
      ids_.push_back(up->id);
      posts_.push_back(up->id);
      id = up->id;
      return base::Ok();
    });
    sent_.push_back(m);
    return id;
  }

  // A photo, video or file without a caption, sent around a post (mostly by
  // its sender), its file not fetched yet.
  std::string photo() {
    if (sent_.empty()) return post(formText(), false);
    const sent& near = any(sent_);
    static const std::vector<std::pair<std::string, std::string>> kinds = {
        {"image", "image/jpeg"}, {"image", "image/jpeg"}, {"video", "video/mp4"}, {"document", "application/pdf"}};
    const auto& [kind, mime] = any(kinds);
    const bool same = pick(4) != 0;
    const person& p = any(people_);
    const bool me = same ? near.me : pick(5) == 0;
    const int64_t ts = near.ts + (static_cast<int64_t>(pick(181)) - 90) * 10000;  // within 15 min
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      store::Message w;
      w.ChatID = near.chat == "export:shop" ? kChats[0] : near.chat;
      w.StanzaID = "P" + std::to_string(++n_);
      w.FromMe = me;
      if (!me) {
        w.SenderIdentityID = same && !near.sender.empty() ? near.sender : p.id;
        w.SenderAddr = p.pn;
      }
      w.TsSent = ts;
      w.Source = "md_live";
      w.RawID = raw(tx);
      w.Kind = kind;
      w.Media = store::Media{.MediaType = kind, .Mime = mime, .FileLength = 1000};
      auto up = store::UpsertMessage(tx, w);
      if (!up) return std::unexpected(up.error());
      media_.push_back(up->id);
      return base::Ok();
    });
    return "photo";
  }

  // Every message of the run so far: posts, mentions and media.
  std::vector<int64_t> everyID() const {
    std::vector<int64_t> all = ids_;
    all.insert(all.end(), media_.begin(), media_.end());
    return all;
  }

  // Three relations of any type and origin: mostly of the shapes the evidence
  // follows (a reply to a post, a post describing a photo, album members, HD
  // copies), now and then between any two messages.
  std::string relate() {
    const auto all = everyID();
    if (posts_.empty() || media_.size() < 2) return photo();
    std::string what = "relations";
    for (int i = 0; i < 3; ++i) what += " " + relateOne(all);
    return what;
  }
  std::string relateOne(const std::vector<int64_t>& all) {
    static const std::vector<std::string> origins = {"explicit", "manual", "inferred", "export_quote"};
    static const std::vector<double> confs = {0.8, 0.99, 1.0};
    int64_t parent = 0, child = 0;
    std::string type;
    switch (pick(6)) {
      case 0:
      case 1:
        type = "reply", parent = any(posts_), child = any(all);
        break;
      case 2:
        type = "describes", parent = any(media_), child = pick(2) ? any(posts_) : any(all);
        break;
      case 3:
        type = "album_member", parent = any(media_), child = any(media_);
        break;
      case 4:
        type = "hd_copy", parent = any(media_), child = any(media_);
        break;
      default: {
        static const std::vector<std::string> types = {"reply", "describes", "album_member"};
        type = any(types), parent = any(all), child = any(all);
        break;
      }
    }
    const std::string origin = any(origins);
    const double conf = any(confs);
    MustWrite(db_, [&](store::Tx& tx) { return store::AddRelation(tx, parent, child, type, origin, 1, conf); });
    return type + "/" + origin;
  }

  std::string unrelate() {
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      auto n = tx.Conn().QueryInt("SELECT COUNT(*) FROM message_relation");
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return base::Ok();
      return tx.Conn().Exec(
          "DELETE FROM message_relation WHERE (child_id, rel_type, parent_id) = (SELECT child_id, rel_type, parent_id "
          "FROM message_relation ORDER BY child_id, rel_type, parent_id LIMIT 1 OFFSET ?)",
          static_cast<int64_t>(pick(static_cast<size_t>(*n))));
    });
    return "relation removed";
  }

  static std::string shaOf(int64_t id) {
    std::string sha(32, 'x');
    for (size_t i = 0; i < 8; ++i) sha[i] = static_cast<char>((id >> (8 * i)) & 0xff);
    return sha;
  }

  // A media file fetched (or given up on, or queued again).
  std::string fetch() {
    if (media_.empty()) return photo();
    const int64_t id = any(media_);
    static const std::vector<std::string> statuses = {"stored", "stored", "expired", "pending"};
    const std::string status = any(statuses);
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      auto& c = tx.Conn();
      if (status != "stored") {
        stored_.erase(id);
        return c.Exec("UPDATE message_media SET fetch_status = ?, sha256 = NULL WHERE message_id = ?", status, id);
      }
      if (auto s = c.Exec("INSERT OR IGNORE INTO media_object(sha256, size_bytes, mime_type, rel_path, "
                          "first_stored_at) VALUES(?, 10, NULL, 'x', 1)",
                          sqlite::Blob{shaOf(id)});
          !s)
        return s;
      stored_.insert(id);
      return c.Exec("UPDATE message_media SET fetch_status = 'stored', sha256 = ? WHERE message_id = ?",
                    sqlite::Blob{shaOf(id)}, id);
    });
    return "media " + status;
  }

  // The scan reads a unit barcode in a media file, mostly one in the archive.
  std::string scan() {
    if (media_.empty()) return photo();
    if (stored_.empty() && pick(2)) return fetch();
    int64_t id = any(media_);
    if (!stored_.empty() && pick(4))
      id = *std::next(stored_.begin(), static_cast<std::ptrdiff_t>(pick(stored_.size())));
    const std::string code = any(kCodes);
    MustWrite(db_, [&](store::Tx& tx) { return store::RecordScan(tx, shaOf(id), "found", 1, {{code, 0}}); });
    return "scan code " + code;
  }

  // The user puts a message on a case, takes it off one, or on none.
  std::string placeByHand() {
    const auto all = everyID();
    if (all.empty()) return photo();
    const std::string key = "sr:" + any(kSRs);
    std::string value = key;
    bool clear = false;
    switch (pick(5)) {
      case 0:
        value = "not:" + key;
        break;
      case 1:
        value = "";
        break;
      case 2:
        clear = true;
        break;
      default:
        break;
    }
    auto s = SetMediaCase(base::Context(), db_, any(all), value, clear);
    EXPECT_TRUE(s) << s.error().Message();
    return "by hand " + value + (clear ? " cleared" : "");
  }

  // A later message naming an SR or a barcode, in any chat (an ignored one
  // too), as a text or a photo's caption, at any time (before every complaint
  // as well).
  std::string mention() {
    static const std::vector<std::string> bengali = {"০", "১", "২", "৩", "৪", "৫", "৬", "৭", "৮", "৯"};
    std::string text;
    switch (pick(4)) {
      case 0:
        text = "SR " + any(kSRs) + " done";
        break;
      case 1:
        text = "unit " + any(kCodes) + " checked again";
        break;
      case 2:
        for (const char ch : any(kSRs)) text += bengali[static_cast<size_t>(ch - '0')];
        text = "এসআর " + text + " ঠিক হয়েছে";
        break;
      default:
        text = "SR" + any(kSRs) + " and " + any(kCodes);
        break;
    }
    std::vector<std::string> chats = kChats;
    chats.push_back(kIgnored);
    const std::string chat = any(chats);
    const bool asCaption = pick(4) == 0;
    const person& p = any(people_);
    const int64_t ts = kT0 + (static_cast<int64_t>(pick(440)) - 20) * kHour / 2;
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      store::Message w;
      w.ChatID = chat;
      w.StanzaID = "M" + std::to_string(++n_);
      w.SenderIdentityID = p.id;
      w.SenderAddr = p.pn;
      w.TsSent = ts;
      w.Source = "md_live";
      w.RawID = raw(tx);
      if (asCaption) {
        w.Kind = "image";
        w.Caption = text;
        w.Media = store::Media{.MediaType = "image", .Mime = "image/jpeg", .FileLength = 1000};
      } else {
        w.Kind = "text";
        w.Body = text;
      }
      auto up = store::UpsertMessage(tx, w);
      if (!up) return std::unexpected(up.error());
      (asCaption ? media_ : ids_).push_back(up->id);
      return base::Ok();
    });
    sent_.push_back(sent{chat, "M" + std::to_string(n_), false, p.id, ts, text});
    return "mention in " + chat;
  }

  std::string repost() {
    if (sent_.empty()) return post(formText(), false);
    return post(any(sent_).text, false);
  }

  std::string edit() {
    if (sent_.empty()) return post(formText(), false);
    sent& m = sent_[pick(sent_.size())];
    m.text = formText();
    MustWrite(db_, [&](store::Tx& tx) {
      return store::RecordEdit(tx, m.chat, m.stanza, m.me, m.sender, m.ts + 60000, m.text, "",
                               m.stanza + "-e" + std::to_string(++n_), "md_live", raw(tx));
    });
    return "edit";
  }

  std::string revoke() {
    if (sent_.empty()) return post(formText(), false);
    const sent& m = any(sent_);
    MustWrite(db_, [&](store::Tx& tx) {
      return store::RecordRevoke(tx, m.chat, m.stanza, m.me, m.ts + 120000, "md_live", raw(tx));
    });
    return "revoke";
  }

  std::string deleteForMe() {
    if (sent_.empty()) return post(formText(), false);
    const sent& m = any(sent_);
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      store::Message w;
      w.ChatID = m.chat;
      w.StanzaID = m.stanza;
      w.FromMe = m.me;
      w.Kind = "revoked";
      w.TsSent = m.ts;
      w.DeletedMarker = true;
      w.Source = "md_live";
      w.RawID = raw(tx);
      auto up = store::UpsertMessage(tx, w);
      if (!up) return std::unexpected(up.error());
      return base::Ok();
    });
    return "delete for me";
  }

  // A copy from a chat export: merged into its live message when one matches,
  // else a row of its own; now and then into the export chat not yet linked.
  std::string exportCopy() {
    const bool own = sent_.empty() || pick(3) == 0;
    const sent m =
        own ? sent{"export:shop", "", true, "", kT0 + static_cast<int64_t>(pick(400)) * kHour / 2, formText()}
            : any(sent_);
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      store::Message w;
      w.ChatID = m.chat;
      w.FromMe = true;
      w.SenderAddr = m.me ? "" : "Someone";
      w.Kind = "text";
      w.TsSent = m.ts / 60000 * 60000;
      w.TsPrecision = "min";
      w.Body = m.text;
      w.Source = "export_txt";
      w.RawID = raw(tx, "export_txt");
      w.ExportKey = "line " + std::to_string(++n_);
      auto up = store::UpsertMessage(tx, w);
      if (!up) return std::unexpected(up.error());
      return base::Ok();
    });
    return "export copy";
  }

  std::string linkExport() {
    MustWrite(db_, [&](store::Tx& tx) { return store::LinkExportChat(tx, "export:shop", "c1@g.us"); });
    return "export chat linked";
  }

  std::string role() {
    static const std::vector<std::string> roles = {"complaints", "complaints", "tests", "ignore", ""};
    const std::string chat = any(kChats), r = any(roles);
    MustWrite(db_, [&](store::Tx& tx) { return store::SetChatRole(tx, chat, r, "you"); });
    return "role " + chat + " " + r;
  }

  std::string keep() {
    const std::string chat = any(kChats), mode = pick(3) ? "full" : "latest";
    MustWrite(db_, [&](store::Tx& tx) { return store::SetChatKeep(tx, chat, mode, "you"); });
    return "keep " + chat + " " + mode;
  }

  std::string decision() {
    const base::Context ctx;
    const std::string a = "sr:" + any(kSRs), b = "sr:" + any(kSRs);
    base::Status s;
    switch (pick(6)) {
      case 0:
        s = SetPair(ctx, db_, "pair:" + a + "|" + b, pick(3) ? "same" : (pick(2) ? "different" : ""));
        break;
      case 1:
        if (!sent_.empty()) {
          const sent& m = any(sent_);
          s = SetPair(ctx, db_, "pair:" + a + "|msg:" + m.chat + "/" + m.stanza, pick(2) ? "same" : "different");
        }
        break;
      case 2:
        s = SetNote(ctx, db_, a, pick(2) ? "Compressor" : "", pick(2) ? "closed" : "", pick(2) ? "call back" : "");
        break;
      case 3:
        if (!ids_.empty()) s = MarkNotComplaint(ctx, db_, "msg:" + std::to_string(any(ids_)), pick(3) == 0);
        break;
      case 4:
        s = MarkNotComplaint(ctx, db_, "chat:" + any(kChats), pick(2) == 0);
        break;
      default:
        if (!ids_.empty()) s = SetMediaCase(ctx, db_, any(ids_), pick(2) ? a : "not:" + a, pick(4) == 0);
        break;
    }
    EXPECT_TRUE(s) << s.error().Message();
    return "decision";
  }

  std::string rules() {
    useFridgeCode_ = !useFridgeCode_;
    Rules r = DefaultRules();
    for (auto& f : r.Fields) {
      if (f.Key == "barcode" && useFridgeCode_) f.Names.push_back("fridge code");
    }
    auto s = SaveRules(base::Context(), db_, r);
    EXPECT_TRUE(s) << s.error().Message();
    return "rules";
  }

  std::string types() {
    std::vector<Type> t = BuiltinTypes();
    if (pick(2)) std::reverse(t.begin(), t.end());
    if (pick(2)) t.front().Words.push_back("door broken");
    auto s = SaveTypes(base::Context(), db_, t);
    EXPECT_TRUE(s) << s.error().Message();
    return "types";
  }

  // One person takes over another's address, which merges the two.
  std::string mergePeople() {
    const person& a = any(people_);
    const person& b = any(people_);
    MustWrite(db_, [&](store::Tx& tx) { return store::AttachAddress(tx, a.id, store::kAddrLID, b.lid, "md_live"); });
    return "identity merge";
  }

  store::DB& db_;
  std::mt19937_64 rng_;
  std::vector<person> people_;
  std::vector<sent> sent_;
  std::vector<int64_t> ids_;
  std::vector<int64_t> media_;  // media messages without a form
  std::vector<int64_t> posts_;  // messages written as posts (forms among them)
  std::set<int64_t> stored_;    // media whose file is in the archive
  int n_ = 0;
  bool useFridgeCode_ = false;
};

std::shared_ptr<const Index> must(Result<std::shared_ptr<const Index>> r) {
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::make_shared<const Index>();
}

std::vector<std::string> keysOf(const std::vector<const Case*>& list) {
  std::vector<std::string> keys;
  for (const Case* c : list) keys.push_back(c->Key);
  return keys;
}

// Every figure of the case list.
base::Json figuresDump(const caseStats& st) {
  base::Json j;
  j["matched"] = keysOf(st.sel.matched);
  j["counted"] = keysOf(st.sel.counted);
  j["types"] = st.types;
  j["reported"] = st.reported;
  j["models"] = st.models;
  j["centers"] = st.centers;
  j["experts"] = st.experts;
  j["letters"] = st.letters;
  j["soldMonths"] = st.soldMonths;
  j["modelTypes"] = st.modelTypes;
  j["monthTypes"] = st.monthTypes;
  j["findings"] = st.findings;
  base::Json service = base::Json::object();
  for (const auto& [t, s] : st.service) service[t] = {{"buckets", s.buckets}, {"days", s.days}};
  j["service"] = std::move(service);
  j["span"] = {st.anyCounted, st.earliest, st.latest, st.firstSale, st.lastSale, st.spanFrom, st.spanTo};
  base::Json versions = base::Json::array();
  for (const auto& v : st.versions) versions.push_back({v.model, v.version, v.n, v.modelTotal, v.top, v.topN});
  j["versions"] = std::move(versions);
  base::Json groups = base::Json::array();
  for (const auto& g : st.repeats)
    groups.push_back({{"barcode", g.barcode}, {"cases", keysOf(g.cases)}, {"last", g.last}});
  j["repeats"] = std::move(groups);
  j["bursts"] = {st.burstGroups, st.burstCases};
  j["checks"] = st.checks;
  j["statuses"] = st.statuses;
  j["rising"] = toJSON(st.rising).dump();
  j["all"] = {st.allModels, st.allCenters, st.byChat};
  j["chats"] = st.chats;
  j["posters"] = st.posters;
  return j;
}

// The filters the figures are compared under.
const std::vector<QueryPairs> kFigureFilters = {{},
                                                {{"by", "found"}, {"once", "1"}},
                                                {{"check", "unsure"}},
                                                {{"status", "open"}, {"by", "found"}},
                                                {{"type", "Noise|Compressor"}, {"repeat", "1"}},
                                                {{"q", "call"}}};

// The one property of the kept index: after any run of edits of every kind
// the archive sees (messages and their evidence, every kind of decision,
// chats' roles and keep modes, failure types and reading rules, a change log
// pruned past the kept position), the index the builder brings up edit by
// edit equals a fresh build's, and the case list's figures counted on from
// the last index's equal figures counted afresh: cases, repeat groups, list
// figures, rising types and checks. A decision is applied without the change
// log now and then, as the pages apply one.
TEST(KeptBuilder, EveryEditAppliedEqualsAFreshBuild) {
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    MessageArchive a;
    Changes ch(a.db(), seed);
    ch.setup();
    for (int i = 0; i < 20; ++i) ch.messageStep();  // cases to decide on
    std::mt19937_64 rng(seed);
    Builder kept;
    auto ix = must(kept.Build(base::Context(), a.db()));
    std::vector<caseStats> figures;
    for (const auto& q : kFigureFilters) figures.push_back(statsOf(*ix, checkFuncs(), parseCaseFilter(q)));
    for (int i = 0; i < 150; ++i) {
      std::string what;
      bool decision = false;
      switch (rng() % 16) {
        case 0:
          what = ch.pruneLog();
          break;
        case 1:
        case 2:
        case 3:
        case 4:
          what = ch.caseDecision(*ix).first;
          decision = true;
          break;
        default:
          what = ch.step();
          break;
      }
      SCOPED_TRACE("edit " + std::to_string(i) + ": " + what);
      std::shared_ptr<const Index> next;
      if (decision && rng() % 2) {
        auto r = kept.Decide(base::Context(), a.db(), ix);
        ASSERT_TRUE(r) << r.error().Message();
        next = *r;
      }
      if (!next) next = must(kept.Build(base::Context(), a.db()));
      const auto full = must(Build(base::Context(), a.db()));
      ASSERT_EQ(dump(*next), dump(*full));
      EXPECT_EQ(next->Inputs, full->Inputs);
      for (size_t k = 0; k < kFigureFilters.size(); ++k) {
        SCOPED_TRACE("filter " + std::to_string(k));
        const caseFilter f = parseCaseFilter(kFigureFilters[k]);
        caseStats made = statsOf(*next, checkFuncs(), f, ix.get(), &figures[k]);
        ASSERT_EQ(figuresDump(made).dump(1), figuresDump(statsOf(*full, checkFuncs(), f)).dump(1));
        figures[k] = std::move(made);
      }
      ix = next;
    }
  }
}

// Three posts of two complaint chats, a photo by the first post, and a post
// that looks like a form without being read as one: the fixture each edit of
// the table below is made to.
class ThreePosts {
 public:
  explicit ThreePosts(store::DB& db) : db_(db) {
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      for (const char* c : {"c1@g.us", "c2@g.us"}) {
        if (auto s = store::UpsertChat(tx, c, "group", "", "md_live"); !s) return s;
        if (auto s = store::SetChatKeep(tx, c, "full", "you"); !s) return s;
        if (auto s = store::SetChatRole(tx, c, "complaints", "you"); !s) return s;
      }
      for (int i = 0; i < 2; ++i) {
        auto id =
            store::ResolveIdentity(tx, store::kAddrPN, "8801700000" + std::to_string(i) + "@s.whatsapp.net", "md_live");
        if (!id) return std::unexpected(id.error());
        people_.push_back(*id);
      }
      return base::Ok();
    });
    first = post("c1@g.us", 0, kT0, "SR: 24050001\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: noise");
    post("c1@g.us", 0, kT0 + kHour, "SR: 24050002\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: not cooling");
    post("c2@g.us", 1, kT0 + 2 * kHour,
         "SR: 24050003\nFridge code: 5150201AB2345\nModel: RT-250\nProblem: door does not close");
    unread =
        post("c1@g.us", 1, kT0 + 3 * kHour, "Model: RT-185\nActual problem: noise\nDetails: customer called twice");
    photo = post("c1@g.us", 0, kT0 + 60000, "", "image");
  }

  int64_t post(const std::string& chat, size_t who, int64_t ts, const std::string& text,
               const std::string& kind = "text") {
    int64_t id = 0;
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      store::Message w;
      w.ChatID = chat;
      w.StanzaID = "T" + std::to_string(++n_);
      w.SenderIdentityID = people_.at(who);
      w.TsSent = ts;
      w.Source = "md_live";
      w.RawID = store::testutil::Raw(tx, "md_live");
      w.Kind = kind;
      if (kind == "text") {
        w.Body = text;
      } else {
        w.Media = store::Media{.MediaType = kind, .Mime = "image/jpeg", .FileLength = 1000};
      }
      auto up = store::UpsertMessage(tx, w);
      if (!up) return std::unexpected(up.error());
      id = up->id;
      return base::Ok();
    });
    return id;
  }
  void edit(int64_t id, const std::string& text) {
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      auto m = tx.Conn().QueryRow(
          "SELECT chat_id, stanza_id, from_me, COALESCE(sender_identity_id, ''), ts_sent FROM message "
          "WHERE message_id = ?",
          id);
      if (!m) return std::unexpected(m.error());
      return store::RecordEdit(tx, m->Text(0), m->Text(1), m->Int(2) == 1, m->Text(3), m->Int(4) + 60000, text, "",
                               m->Text(1) + "-edit", "md_live", store::testutil::Raw(tx, "md_live"));
    });
  }
  void revoke(int64_t id) {
    MustWrite(db_, [&](store::Tx& tx) -> base::Status {
      auto m = tx.Conn().QueryRow("SELECT chat_id, stanza_id, from_me, ts_sent FROM message WHERE message_id = ?", id);
      if (!m) return std::unexpected(m.error());
      return store::RecordRevoke(tx, m->Text(0), m->Text(1), m->Int(2) == 1, m->Int(3) + 120000, "md_live",
                                 store::testutil::Raw(tx, "md_live"));
    });
  }
  int64_t second() const { return first + 1; }

  int64_t first = 0, unread = 0, photo = 0;

 private:
  store::DB& db_;
  std::vector<std::string> people_;
  int n_ = 0;
};

// One edit of each kind on the three posts: the kept index it brings up
// equals a fresh build's, and the case and the figure it reaches show what it
// changed. A decision is applied as the pages apply it, without the change
// log; the edits of the types, the rules and a lost log read everything again.
TEST(KeptBuilder, EachEditReachesItsCaseAndFigure) {
  const base::Context ctx;
  auto types = [](const Index&, const caseStats& s) { return base::Json(s.types).dump(); };
  auto check = [](std::string_view key) {
    return [key](const Index&, const caseStats& s) {
      for (size_t i = 0; i < caseChecks().size(); ++i) {
        if (caseChecks()[i].key == key) return std::string(key) + " " + std::to_string(s.checks[i]);
      }
      return std::string("no check");
    };
  };
  auto closed = [](const Index&, const caseStats& s) {
    for (size_t i = 0; i < Statuses().size(); ++i) {
      if (Statuses()[i].Key == "closed") return "closed " + std::to_string(s.statuses[i]);
    }
    return std::string("no status");
  };
  auto repeats = [](const Index&, const caseStats& s) {
    std::string out;
    for (const auto& g : s.repeats) out += g.barcode + ":" + std::to_string(g.cases.size()) + " ";
    return out;
  };
  struct row {
    const char* label;
    std::function<void(ThreePosts&, store::DB&, const Index&)> edit;
    bool decision;  // applied without the change log
    bool fresh;     // everything read again
    std::string key;
    std::function<std::string(const Case&)> ofCase;
    std::string caseBefore, caseAfter;  // "none" without the case
    std::function<std::string(const Index&, const caseStats&)> figure;
    std::string figureBefore, figureAfter;
  };
  auto type = [](const Case& c) { return c.Type; };
  const std::string three = R"({"Door or gasket":1,"Less or no cooling":1,"Noise":1})";
  const std::vector<row> rows = {
      {"a new post",
       [](ThreePosts& f, store::DB&, const Index&) {
         f.post("c1@g.us", 0, kT0 + 4 * kHour,
                "SR: 24050004\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: gas leak");
       },
       false, false, "sr:24050004", type, "none", "Gas or refrigerant", repeats, "5150201AA1234:2 ",
       "5150201AA1234:3 "},
      {"an edited post",
       [](ThreePosts& f, store::DB&, const Index&) {
         f.edit(f.first, "SR: 24050001\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: door does not close");
       },
       false, false, "sr:24050001", type, "Noise", "Door or gasket", types, three,
       R"({"Door or gasket":2,"Less or no cooling":1})"},
      {"a revoke", [](ThreePosts& f, store::DB&, const Index&) { f.revoke(f.second()); }, false, false, "sr:24050002",
       [](const Case& c) { return std::to_string(c.Notes.size()) + " notes"; }, "0 notes", "1 notes", check("unsure"),
       "unsure 0", "unsure 1"},
      {"a pair decision",
       [](ThreePosts&, store::DB& db, const Index&) {
         ASSERT_TRUE(SetPair(base::Context(), db, "pair:sr:24050001|sr:24050002", "same"));
       },
       true, false, "sr:24050001", [](const Case& c) { return std::to_string(c.Posts.size()) + " posts"; }, "1 posts",
       "2 posts", types, three, R"({"Door or gasket":1,"Noise":1})"},
      {"a note with a type and a status",
       [](ThreePosts&, store::DB& db, const Index&) {
         ASSERT_TRUE(SetNote(base::Context(), db, "sr:24050001", "Compressor", "closed", "call back"));
       },
       true, false, "sr:24050001", type, "Noise", "Compressor", closed, "closed 0", "closed 1"},
      {"an acknowledgement",
       [](ThreePosts&, store::DB& db, const Index& ix) {
         ASSERT_TRUE(SetChecked(base::Context(), db, "sr:24050003", CheckSig(*ix.ByKey.at("sr:24050003")), false));
       },
       true, false, "sr:24050003", [](const Case& c) { return c.Checked ? "checked" : "not checked"; }, "not checked",
       "checked", check("extra"), "extra 1", "extra 0"},
      {"a photo taken off its case",
       [](ThreePosts& f, store::DB& db, const Index&) {
         ASSERT_TRUE(SetMediaCase(base::Context(), db, f.photo, "not:sr:24050001", false));
       },
       true, false, "sr:24050001", [](const Case& c) { return std::to_string(c.Unsaved) + " unsaved"; }, "1 unsaved",
       "0 unsaved", check("nomedia"), "nomedia 2", "nomedia 3"},
      {"a post marked as no complaint",
       [](ThreePosts& f, store::DB& db, const Index&) {
         ASSERT_TRUE(MarkNotComplaint(base::Context(), db, "msg:" + std::to_string(f.unread), false));
       },
       true, false, "sr:24050001", type, "Noise", "Noise",
       [](const Index& ix, const caseStats&) { return std::to_string(ix.Unread.size()) + " unread"; }, "1 unread",
       "0 unread"},
      {"a chat's role",
       [](ThreePosts&, store::DB& db, const Index&) {
         MustWrite(db, [](store::Tx& tx) { return store::SetChatRole(tx, "c2@g.us", "tests", "you"); });
       },
       false, false, "sr:24050003", type, "Door or gasket", "none", types, three,
       R"({"Less or no cooling":1,"Noise":1})"},
      {"a chat's keep mode",
       [](ThreePosts&, store::DB& db, const Index&) {
         MustWrite(db, [](store::Tx& tx) { return store::SetChatKeep(tx, "c2@g.us", "latest", "you"); });
       },
       false, false, "sr:24050003", type, "Door or gasket", "none", types, three,
       R"({"Less or no cooling":1,"Noise":1})"},
      {"the failure types",
       [](ThreePosts&, store::DB& db, const Index&) {
         std::vector<Type> t = BuiltinTypes();
         t.insert(t.begin(), Type{0, "Hum", {"noise"}, false});
         ASSERT_TRUE(SaveTypes(base::Context(), db, t));
       },
       false, true, "sr:24050001", type, "Noise", "Hum", types, three,
       R"({"Door or gasket":1,"Hum":1,"Less or no cooling":1})"},
      {"the reading rules",
       [](ThreePosts&, store::DB& db, const Index&) {
         Rules r = DefaultRules();
         for (auto& field : r.Fields) {
           if (field.Key == "barcode") field.Names.push_back("fridge code");
         }
         ASSERT_TRUE(SaveRules(base::Context(), db, r));
       },
       false, true, "sr:24050003", [](const Case& c) { return "barcode " + c.Fields.Barcode; }, "barcode ",
       "barcode 5150201AB2345", check("extra"), "extra 1", "extra 0"},
      {"a change log pruned past the kept position",
       [](ThreePosts& f, store::DB& db, const Index&) {
         f.post("c1@g.us", 1, kT0 + 5 * kHour, "SR: 24050005\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: noise");
         MustWrite(db, [](store::Tx& tx) { return tx.Conn().Exec("DELETE FROM message_change"); });
       },
       false, true, "sr:24050005", type, "none", "Noise", repeats, "5150201AA1234:2 ", "5150201AA1234:3 "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    MessageArchive a;
    ThreePosts f(a.db());
    Builder kept;
    const auto before = must(kept.Build(ctx, a.db()));
    const caseFilter all;
    const caseStats figures = statsOf(*before, checkFuncs(), all);
    auto seen = [&](const Index& ix) {
      auto it = ix.ByKey.find(r.key);
      return it == ix.ByKey.end() ? std::string("none") : r.ofCase(*it->second);
    };
    EXPECT_EQ(seen(*before), r.caseBefore);
    EXPECT_EQ(r.figure(*before, figures), r.figureBefore);
    r.edit(f, a.db(), *before);
    std::shared_ptr<const Index> after;
    if (r.decision) {
      auto d = kept.Decide(ctx, a.db(), before);
      ASSERT_TRUE(d) << d.error().Message();
      ASSERT_NE(*d, nullptr);
      after = *d;
    } else {
      after = must(kept.Build(ctx, a.db()));
      EXPECT_EQ(kept.LastFresh(), r.fresh);
    }
    const auto full = must(Build(ctx, a.db()));
    ASSERT_EQ(dump(*after), dump(*full));
    const caseStats made = statsOf(*after, checkFuncs(), all, before.get(), &figures);
    EXPECT_EQ(figuresDump(made).dump(1), figuresDump(statsOf(*full, checkFuncs(), all)).dump(1));
    EXPECT_EQ(seen(*after), r.caseAfter);
    EXPECT_EQ(r.figure(*after, made), r.figureAfter);
  }
}

// A decision applied to the kept index changes a case's notes (a type chosen by hand
// takes off the note of types its words fit equally; taking the type off puts
// the note back), and the next build takes the case up as that index left it.
TEST(KeptBuilder, TakesUpCasesAsDecisionsAppliedInPlaceLeftThem) {
  MessageArchive a;
  Changes ch(a.db(), 31);
  ch.setup();
  size_t inComplaints = 0;  // a post in a complaint chat
  for (size_t i = 0; i < 6; ++i) {
    ch.postForm();
    if (ch.chatOf(i) != "c3@g.us") inComplaints = i;
  }
  ASSERT_NE(ch.chatOf(inComplaints), "c3@g.us");
  // Two types of one word.
  std::vector<Type> types = BuiltinTypes();
  types.push_back(Type{0, "Hum", {"hum"}, false});
  types.insert(types.begin(), Type{0, "Buzz", {"hum"}, false});
  ASSERT_TRUE(SaveTypes(base::Context(), a.db(), types));
  ch.postLike(inComplaints, "SR: 24050090\nModel: RT-185\nProblem: hum", 60000);
  Builder kept;
  auto ix = must(kept.Build(base::Context(), a.db()));
  ASSERT_TRUE(ix->ByKey.contains("sr:24050090"));
  ASSERT_FALSE(ix->ByKey.at("sr:24050090")->Notes.empty()) << "its words fit two types equally";
  struct Row {
    const char* label;
    std::string type;
  };
  for (const Row& row : {Row{"a type chosen by hand", "Hum"}, Row{"the type taken off", ""},
                         Row{"another type chosen", "Buzz"}, Row{"and taken off again", ""}}) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(SetNote(base::Context(), a.db(), "sr:24050090", row.type, "", ""));
    auto applied = kept.Decide(base::Context(), a.db(), ix);
    ASSERT_TRUE(applied);
    ASSERT_NE(*applied, nullptr);
    ch.addPhoto();  // a message, so that the next build reads the log
    ix = must(kept.Build(base::Context(), a.db()));
    EXPECT_FALSE(kept.LastFresh());
    ASSERT_EQ(dump(*ix), dump(*must(Build(base::Context(), a.db()))));
  }
}

// A kind of change, named.
struct Change {
  const char* label;
  std::function<void()> change;
};

// Makes each change in turn; after each, the kept builder's index (read from
// the log, not afresh) equals a full build's.
void keptFollows(Builder& kept, store::DB& db, const std::vector<Change>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    row.change();
    const auto inc = must(kept.Build(base::Context(), db));
    EXPECT_FALSE(kept.LastFresh());
    ASSERT_EQ(dump(*inc), dump(*must(Build(base::Context(), db))));
  }
}

// With a few thousand cases the placing shares them out among workers, which
// make the new ones and take up the rest: an SR post on each barcode, and
// every tenth post without an SR pairing with the one before it.
TEST(KeptBuilder, TakesUpCasesOnWorkersAsAFreshBuildMakesThem) {
  MessageArchive a;
  Changes ch(a.db(), 41);
  ch.setup();
  constexpr int kPosts = 5000;
  MustWrite(a.db(), [&](store::Tx& tx) -> base::Status {
    for (int i = 0; i < kPosts; ++i) {
      const std::string code = "5150201AA" + std::to_string(10000 + i - i % 10);
      store::Message w;
      w.ChatID = kChats[i % 2];
      w.StanzaID = "W" + std::to_string(i);
      w.FromMe = true;
      w.TsSent = kT0 - kPosts * 60000 + int64_t{i} * 60000;
      w.Source = "md_live";
      w.RawID = store::testutil::Raw(tx, "md_live");
      w.Kind = "text";
      w.Body = (i % 10 == 9 ? "" : "SR: " + std::to_string(26000000 + i) + "\n") + "Barcode: " + code +
               "\nModel: RT-185\nProblem: " + kProblems[static_cast<size_t>(i) % kProblems.size()];
      if (auto up = store::UpsertMessage(tx, w); !up) return std::unexpected(up.error());
    }
    return base::Ok();
  });
  Builder kept;
  const auto first = must(kept.Build(base::Context(), a.db()));
  ASSERT_GE(first->Cases.size(), 4096u) << "enough cases for the workers";
  // Each post without an SR went into an SR case of its barcode, as it does
  // when the posts are placed one after another.
  size_t paired = 0;
  for (const auto& c : first->Cases) {
    if (c->Key.starts_with("sr:") && c->Posts.size() == 2 && !c->Joined.empty() && c->Joined.front().Auto) ++paired;
  }
  EXPECT_EQ(first->Cases.size(), size_t{kPosts - kPosts / 10});
  EXPECT_EQ(paired, size_t{kPosts / 10});
  const std::vector<Change> rows = {
      {"a form", [&] { ch.postForm(); }},
      {"a note on a case", [&] { ASSERT_TRUE(SetNote(base::Context(), a.db(), "sr:26000100", "", "closed", "call")); }},
      {"another message", [&] { ch.messageStep(); }},
      {"a photo", [&] { ch.addPhoto(); }},
  };
  keptFollows(kept, a.db(), rows);
}

// A case is taken up again from the last build's case under its key, which
// the build finds through the place it kept of its first post, and the
// cases made anew go in key order among those taken up: keys before, after
// and between the kept ones, a case whose first post is new or rewritten, a
// decision applied in place before the next build. An index still held
// keeps its cases while later builds make theirs.
TEST(KeptBuilder, TakesUpCasesUnderTheirKeysWhereverNewOnesFall) {
  MessageArchive a;
  Changes ch(a.db(), 51);
  ch.setup();
  for (int i = 0; i < 12; ++i) ch.postForm();
  size_t at = 0;  // a message in a complaint chat
  while (ch.chatOf(at) == "c3@g.us") ++at;
  Builder kept;
  const auto held = must(kept.Build(base::Context(), a.db()));
  const std::string heldDump = dump(*held);
  auto ix = held;
  int64_t first = 0;  // the first post of a case made below
  std::shared_ptr<const Index> applied;
  auto form = [](const std::string& sr) {
    return "SR: " + sr + "\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: noise";
  };
  const std::vector<Change> rows = {
      {"a key before every kept one", [&] { first = ch.postLike(at, form("11000001"), 60000); }},
      {"a key after every kept one", [&] { ch.postLike(at, form("99000001"), 60000); }},
      {"a key between two kept ones", [&] { ch.postLike(at, form("240500015"), 60000); }},
      {"a repost older than its case's first post", [&] { ch.postLike(at, form("11000001"), -3600000); }},
      {"a post without an SR on the barcode",
       [&] { ch.postLike(at, "Barcode: 5150201AA1234\nModel: RT-185\nProblem: noise", 120000); }},
      {"a case's first post rewritten to another SR",
       [&] {
         MustWrite(a.db(), [&](store::Tx& tx) {
           return tx.Conn().Exec("UPDATE message SET body = ? WHERE message_id = ?", form("24050003"), first);
         });
       }},
      {"a note applied in place",
       [&] {
         ASSERT_TRUE(SetNote(base::Context(), a.db(), "sr:11000001", "Compressor", "closed", "call back"));
         auto r = kept.Decide(base::Context(), a.db(), ix);
         ASSERT_TRUE(r);
         ASSERT_NE(*r, nullptr);
         applied = *r;  // the index before it stays held
         ASSERT_EQ(dump(*applied), dump(*must(Build(base::Context(), a.db()))));
       }},
      {"a photo after it", [&] { ch.addPhoto(); }},
      {"another form", [&] { ch.postForm(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    row.change();
    const auto next = must(kept.Build(base::Context(), a.db()));
    EXPECT_FALSE(kept.LastFresh());
    ASSERT_EQ(dump(*next), dump(*must(Build(base::Context(), a.db()))));
    ix = next;
  }
  EXPECT_EQ(dump(*held), heldDump);
}

// Figures made from those of another index count as fresh ones do, whatever
// the two indexes share: the same index, one built afresh (every case
// another), one with a case more, with batches counted once or not.
TEST(KeptBuilder, FiguresMadeFromAnotherIndexsEqualFreshOnes) {
  MessageArchive a;
  Changes ch(a.db(), 21);
  ch.setup();
  for (int i = 0; i < 12; ++i) ch.postForm();
  Builder kept;
  const auto first = must(kept.Build(base::Context(), a.db()));
  ASSERT_GE(first->Cases.size(), 2u);
  const auto rebuilt = must(Build(base::Context(), a.db()));
  ch.postForm();
  const auto grown = must(kept.Build(base::Context(), a.db()));
  for (const QueryPairs& q : kFigureFilters) {
    const caseFilter f = parseCaseFilter(q);
    const caseStats figures = statsOf(*first, checkFuncs(), f);
    for (const auto& [label, ix] :
         {std::pair{"the same index", first}, {"built afresh", rebuilt}, {"a case more", grown}}) {
      SCOPED_TRACE(label);
      const auto made = statsOf(*ix, checkFuncs(), f, first.get(), &figures);
      EXPECT_EQ(figuresDump(made).dump(1), figuresDump(statsOf(*ix, checkFuncs(), f)).dump(1));
    }
  }
}

TEST(KeptBuilder, AppliesDecisionsOnlyToItsOwnLatestIndex) {
  MessageArchive a;
  Changes ch(a.db(), 3);
  ch.setup();
  for (int i = 0; i < 10; ++i) ch.postForm();
  Builder kept, other;
  const auto first = must(kept.Build(base::Context(), a.db()));
  const auto foreign = must(other.Build(base::Context(), a.db()));
  ASSERT_FALSE(first->Cases.empty());
  ASSERT_TRUE(SetNote(base::Context(), a.db(), first->Cases.front()->Key, "", "closed", ""));
  auto a1 = kept.Decide(base::Context(), a.db(), foreign);
  ASSERT_TRUE(a1);
  EXPECT_EQ(*a1, nullptr) << "another builder's index";
  auto a2 = kept.Decide(base::Context(), a.db(), first);
  ASSERT_TRUE(a2);
  ASSERT_NE(*a2, nullptr);
  EXPECT_EQ((*a2)->ByKey.at(first->Cases.front()->Key)->Status, "closed");
  EXPECT_EQ(first->ByKey.at(first->Cases.front()->Key)->Status, "") << "an index handed out never changes";
  auto a3 = kept.Decide(base::Context(), a.db(), first);
  ASSERT_TRUE(a3);
  EXPECT_EQ(*a3, nullptr) << "an index the builder has moved on from";
}

TEST(KeptBuilder, ReadsOnlyTheLoggedMessagesUntilItMustReadAgain) {
  MessageArchive a;
  Changes ch(a.db(), 9);
  ch.setup();
  Builder kept;
  must(kept.Build(base::Context(), a.db()));
  EXPECT_TRUE(kept.LastFresh()) << "the first build reads everything";
  for (int i = 0; i < 20; ++i) {
    const std::string what = ch.messageStep();
    SCOPED_TRACE(what);
    must(kept.Build(base::Context(), a.db()));
    EXPECT_FALSE(kept.LastFresh());
  }
  // Relations, fetched files, scan codes, placements and mentions are read
  // at each build or kept from the log, never by reading everything again.
  for (int i = 0; i < 40; ++i) {
    const std::string what = ch.evidenceStep();
    SCOPED_TRACE(what);
    const auto inc = must(kept.Build(base::Context(), a.db()));
    EXPECT_FALSE(kept.LastFresh());
    EXPECT_EQ(dump(*inc), dump(*must(Build(base::Context(), a.db()))));
  }
  must(kept.Build(base::Context(), a.db()));
  EXPECT_FALSE(kept.LastFresh()) << "nothing changed";

  struct Row {
    const char* label;
    std::function<void()> change;
    bool fresh;
  };
  const std::vector<Row> rows = {
      {"a decision", [&] { ASSERT_TRUE(SetNote(base::Context(), a.db(), "sr:1", "", "closed", "")); }, false},
      {"a chat role",
       [&] { MustWrite(a.db(), [](store::Tx& tx) { return store::SetChatRole(tx, "c3@g.us", "complaints", "you"); }); },
       false},
      {"the reading rules",
       [&] {
         Rules r = DefaultRules();
         r.PartWords.push_back("spare");
         ASSERT_TRUE(SaveRules(base::Context(), a.db(), r));
       },
       true},
      {"the failure types",
       [&] {
         auto t = BuiltinTypes();
         t.front().Words.push_back("rattle");
         ASSERT_TRUE(SaveTypes(base::Context(), a.db(), t));
       },
       true},
      {"the log pruned past the position",
       [&] {
         ch.messageStep();
         ch.messageStep();
         MustWrite(a.db(), [](store::Tx& tx) {
           return tx.Conn().Exec("DELETE FROM message_change WHERE seq < (SELECT MAX(seq) FROM message_change)");
         });
       },
       true},
      {"the log emptied",
       [&] { MustWrite(a.db(), [](store::Tx& tx) { return tx.Conn().Exec("DELETE FROM message_change"); }); }, true},
      {"a message after the log was emptied", [&] { ch.postForm(); }, true},
      {"changes lost with the log, which then goes on",
       [&] {
         ch.messageStep();
         MustWrite(a.db(), [](store::Tx& tx) { return tx.Conn().Exec("DELETE FROM message_change"); });
         ch.postForm();
       },
       true},
      {"the next message", [&] { ch.postForm(); }, false},
      {"the log emptied once more",
       [&] { MustWrite(a.db(), [](store::Tx& tx) { return tx.Conn().Exec("DELETE FROM message_change"); }); }, true},
      {"a change, then the log emptied again",
       [&] {
         ch.postForm();
         MustWrite(a.db(), [](store::Tx& tx) { return tx.Conn().Exec("DELETE FROM message_change"); });
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    row.change();
    const auto inc = must(kept.Build(base::Context(), a.db()));
    EXPECT_EQ(kept.LastFresh(), row.fresh);
    EXPECT_EQ(dump(*inc), dump(*must(Build(base::Context(), a.db()))));
  }
}

TEST(KeptBuilder, AFailedBuildLosesNoChange) {
  MessageArchive a;
  Changes ch(a.db(), 5);
  ch.setup();
  Builder kept;
  must(kept.Build(base::Context(), a.db()));
  ch.messageStep();
  auto [ended, cancel] = base::Context().WithCancel();
  cancel();
  EXPECT_FALSE(kept.Build(ended, a.db()));
  ch.messageStep();
  const auto inc = must(kept.Build(base::Context(), a.db()));
  EXPECT_EQ(dump(*inc), dump(*must(Build(base::Context(), a.db()))));
}

// Each kind of write that the kept builder's reads of relations, file rows and
// message kinds follow, one after the other over one archive: after each, the
// kept index equals a full build's.
TEST(KeptBuilder, FollowsEveryWriteOfWhatItKeepsOfTheEvidence) {
  MessageArchive a;
  Changes ch(a.db(), 11);
  ch.setup();
  for (int i = 0; i < 30; ++i) ch.postForm();
  for (int i = 0; i < 30; ++i) ch.addPhoto();
  for (int i = 0; i < 10; ++i) ch.addRelations();
  Builder kept;
  must(kept.Build(base::Context(), a.db()));
  const int64_t post = ch.posts().front(), photo = ch.media().front(), other = ch.media().back();
  auto sql = [&](std::string text, int64_t id) {
    return [&a, text, id] { MustWrite(a.db(), [&](store::Tx& tx) { return tx.Conn().Exec(text, id); }); };
  };
  auto relation = [&](const char* type, const char* origin, int64_t parent, int64_t child) {
    return [&a, type, origin, parent, child] {
      MustWrite(a.db(), [&](store::Tx& tx) { return store::AddRelation(tx, parent, child, type, origin, 1, 1.0); });
    };
  };
  // A message gone with everything that names it.
  auto remove = [&](std::function<int64_t()> which) {
    return [&a, which] {
      const int64_t id = which();
      MustWrite(a.db(), [&](store::Tx& tx) -> base::Status {
        auto& c = tx.Conn();
        for (const char* q :
             {"DELETE FROM message_relation WHERE parent_id = ?1 OR child_id = ?1",
              "DELETE FROM message_media WHERE message_id = ?1", "DELETE FROM message_entity WHERE message_id = ?1",
              "DELETE FROM message_source WHERE message_id = ?1", "DELETE FROM message_text WHERE rowid = ?1",
              "DELETE FROM message WHERE message_id = ?1"}) {
          if (auto s = c.Exec(q, id); !s) return s;
        }
        return base::Ok();
      });
    };
  };
  // The post's text rewritten in place, as a fix of its form would be.
  auto rewrite = [&](std::string body) {
    return [&a, body, post] {
      MustWrite(a.db(), [&](store::Tx& tx) {
        return tx.Conn().Exec("UPDATE message SET body = ? WHERE message_id = ?", body, post);
      });
    };
  };
  int64_t was = 0, to = 0, member = 0;  // photos whose relations are made and changed below
  int64_t srPost = 0;                   // a post whose form is edited below
  int64_t twin = 0;                     // a case on the post's barcode
  std::vector<int64_t> made;            // posts made below to be changed again
  auto note = [&](std::string key, std::string type, std::string status, std::string text) {
    return [&a, key, type, status, text] { ASSERT_TRUE(SetNote(base::Context(), a.db(), key, type, status, text)); };
  };
  auto pair = [&](std::string key, std::string decision) {
    return [&a, key, decision] { ASSERT_TRUE(SetPair(base::Context(), a.db(), key, decision)); };
  };
  auto role = [&](std::string chat, std::string r) {
    return [&a, chat, r] { MustWrite(a.db(), [&](store::Tx& tx) { return store::SetChatRole(tx, chat, r, "you"); }); };
  };
  auto keep = [&](std::string chat, std::string mode) {
    return [&a, chat, mode] {
      MustWrite(a.db(), [&](store::Tx& tx) { return store::SetChatKeep(tx, chat, mode, "you"); });
    };
  };
  // Another post's text rewritten in place.
  auto rewriteOf = [&](const int64_t& id, std::string body) {
    return [&a, &id, body] {
      MustWrite(a.db(), [&](store::Tx& tx) {
        return tx.Conn().Exec("UPDATE message SET body = ? WHERE message_id = ?", body, id);
      });
    };
  };
  // A post's text edited as the phone edits it.
  int edits = 0;
  auto edited = [&](int64_t id, const std::string& text) {
    MustWrite(a.db(), [&](store::Tx& tx) -> base::Status {
      auto m = tx.Conn().QueryRow(
          "SELECT chat_id, stanza_id, from_me, COALESCE(sender_identity_id, ''), ts_sent FROM message "
          "WHERE message_id = ?",
          id);
      if (!m) return std::unexpected(m.error());
      return store::RecordEdit(tx, m->Text(0), m->Text(1), m->Int(2) == 1, m->Text(3), m->Int(4) + 60000, text, "",
                               m->Text(1) + "-edit" + std::to_string(++edits), "md_live",
                               store::testutil::Raw(tx, "md_live"));
    });
  };
  // A write of any SQL with the chat as its parameter.
  auto inChat = [&](std::string text, std::string chat) {
    return [&a, text, chat] { MustWrite(a.db(), [&](store::Tx& tx) { return tx.Conn().Exec(text, chat); }); };
  };
  const auto dropAlbums = sql("DELETE FROM message_relation WHERE rel_type = 'album_member' AND parent_id > ?1", 0);
  // A form whose barcode, model line and spaced SR each give the case a note.
  const std::string odd = "SR: 2405 0099\nBarcode: 0150201AA1234\nModel: RT-250\nProblem: noise";
  const std::vector<Change> rows = {
      {"a form", [&] { ch.postForm(); }},
      {"the post's barcode, model and SR rewritten", rewrite(odd)},
      {"the post's form plain again", rewrite("SR: 24050001\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: noise")},
      {"the post's odd form back", rewrite(odd)},
      {"the post sent by the archive's owner", sql("UPDATE message SET from_me = 1 WHERE message_id = ?", post)},
      {"the post its sender's again", sql("UPDATE message SET from_me = 0 WHERE message_id = ?", post)},
      {"the post's sender another person",
       sql("UPDATE message SET sender_identity_id = (SELECT m.sender_identity_id FROM message m WHERE "
           "m.sender_identity_id IS NOT NULL AND m.sender_identity_id IS NOT (SELECT sender_identity_id FROM message "
           "WHERE message_id = ?1) ORDER BY m.message_id LIMIT 1) WHERE message_id = ?1",
           post)},
      {"another message", [&] { ch.messageStep(); }},
      {"a photo", [&] { ch.addPhoto(); }},
      {"a post describing a photo", relation("describes", "explicit", photo, post)},
      {"a reply to the post", relation("reply", "explicit", post, other)},
      {"the photo in an album with another", relation("album_member", "explicit", photo, other)},
      {"a relation made a guess",
       sql("UPDATE message_relation SET origin = 'inferred', confidence = 0.5 WHERE parent_id = ?1 OR child_id = ?1",
           post)},
      {"the photo's file stored",
       [&] {
         sql("INSERT INTO media_object(sha256, size_bytes, mime_type, rel_path, first_stored_at) "
             "VALUES(X'01', 10, NULL, 'x', ?)",
             1)();
         sql("UPDATE message_media SET fetch_status = 'stored', sha256 = X'01' WHERE message_id = ?", photo)();
       }},
      {"the photo's file of another type",
       sql("UPDATE message_media SET mime_type = 'video/mp4' WHERE message_id = ?", photo)},
      {"the reply now a photo", sql("UPDATE message SET kind = 'image' WHERE message_id = ?", other)},
      {"an HD copy of the photo", relation("hd_copy", "explicit", other, photo)},
      {"the relations of the post dropped",
       sql("DELETE FROM message_relation WHERE parent_id = ?1 OR child_id = ?1", post)},
      {"the photo's file row gone", sql("DELETE FROM message_media WHERE message_id = ?", photo)},
      {"the photo deleted", remove([&] { return photo; })},
      {"a post deleted", remove([&] { return ch.posts().back(); })},
      // What one sender's media near their posts gave is kept while none of
      // it changes (and no album reaches past them): changes that reach it
      // from beside.
      {"every album dropped", dropAlbums},
      {"another sender's photo by a post", [&] { ch.photoNear(0, false, 60000); }},
      {"another sender's run of photos by a post",
       [&] {
         ch.photoNear(0, false, 120000);
         ch.photoNear(0, false, 125000);
       }},
      {"a photo of the post's sender between another sender's", [&] { ch.photoNear(0, true, 122000); }},
      {"a photo in an album with one of another chat",
       [&] {
         const int64_t here = ch.photoNear(1, true, 30000), there = ch.photoNear(ch.sentElsewhere(1), true, 30000);
         relation("album_member", "explicit", here, there)();
       }},
      {"the album's photo in the other chat deleted", remove([&] { return ch.media().back(); })},
      {"a photo in an album with a post of another sender",
       [&] { relation("album_member", "explicit", ch.photoNear(2, false, 40000), post)(); }},
      // Which media have album relations is kept with them: an album made,
      // its member moved from one parent to another, and a reply between two
      // photos changed into an album's relation.
      {"an album of two photos beside a third",
       [&] {
         was = ch.photoNear(0, true, 50000);
         to = ch.photoNear(0, true, 51000);
         member = ch.photoNear(0, true, 52000);
         relation("album_member", "explicit", was, member)();
       }},
      {"the album's member moved to the third",
       [&] {
         MustWrite(a.db(), [&](store::Tx& tx) {
           return tx.Conn().Exec(
               "UPDATE message_relation SET parent_id = ? WHERE rel_type = 'album_member' AND parent_id = ?", to, was);
         });
       }},
      {"a photo replying to another",
       [&] {
         was = ch.photoNear(1, true, 70000);
         to = ch.photoNear(1, false, 300000);
         relation("reply", "explicit", was, to)();
       }},
      {"the reply made an album's relation",
       [&] {
         MustWrite(a.db(), [&](store::Tx& tx) {
           return tx.Conn().Exec(
               "UPDATE message_relation SET rel_type = 'album_member' WHERE parent_id = ? AND child_id = ?", was, to);
         });
       }},
      {"every album dropped again", dropAlbums},
      // The media near the posts are kept by chat with their senders as
      // stored, and the album relations and file counts of the last build
      // beside them: writes that move, hide or hand on a photo by a post.
      {"a photo by the post with its file stored",
       [&] {
         was = ch.photoNear(0, true, 90000);
         sql("INSERT INTO media_object(sha256, size_bytes, mime_type, rel_path, first_stored_at) "
             "VALUES(X'02', 10, 'image/jpeg', 'y', ?)",
             1)();
         sql("UPDATE message_media SET fetch_status = 'stored', sha256 = X'02' WHERE message_id = ?", was)();
       }},
      {"its file to fetch again",
       [&] { sql("UPDATE message_media SET fetch_status = 'pending' WHERE message_id = ?", was)(); }},
      {"it in an album with another photo", [&] { relation("album_member", "explicit", was, member)(); }},
      {"it moved to the other complaint chat",
       [&] {
         sql("UPDATE message SET chat_id = CASE chat_id WHEN 'c1@g.us' THEN 'c2@g.us' ELSE 'c1@g.us' END "
             "WHERE message_id = ?",
             was)();
       }},
      {"and back",
       [&] {
         sql("UPDATE message SET chat_id = CASE chat_id WHEN 'c1@g.us' THEN 'c2@g.us' ELSE 'c1@g.us' END "
             "WHERE message_id = ?",
             was)();
       }},
      {"it sent an hour later",
       [&] { sql("UPDATE message SET ts_sent = ts_sent + 3600000 WHERE message_id = ?", was)(); }},
      {"and back in time", [&] { sql("UPDATE message SET ts_sent = ts_sent - 3600000 WHERE message_id = ?", was)(); }},
      {"its caption edited", [&] { edited(was, "the unit's back"); }},
      {"it sent by another person",
       [&] {
         sql("UPDATE message SET from_me = 0, sender_identity_id = (SELECT m.sender_identity_id FROM message m WHERE "
             "m.sender_identity_id IS NOT NULL AND m.sender_identity_id IS NOT (SELECT sender_identity_id FROM message "
             "WHERE message_id = ?1) ORDER BY m.message_id LIMIT 1) WHERE message_id = ?1",
             was)();
       }},
      {"its sender merged with everyone",
       [&] {
         for (int i = 0; i < 4; ++i) ch.merge();
       }},
      {"it revoked", [&] { sql("UPDATE message SET revoked_at = ts_sent + 1000 WHERE message_id = ?", was)(); }},
      {"it made a stub", [&] { sql("UPDATE message SET is_stub = 1 WHERE message_id = ?", was)(); }},
      {"a stub no more", [&] { sql("UPDATE message SET is_stub = 0 WHERE message_id = ?", was)(); }},
      {"it merged into the album's other photo",
       [&] {
         MustWrite(a.db(), [&](store::Tx& tx) {
           return tx.Conn().Exec("UPDATE message SET merged_into = ? WHERE message_id = ?", member, was);
         });
       }},
      {"the album's other photo an HD copy of a new one",
       [&] { relation("hd_copy", "explicit", ch.photoNear(0, true, 95000), member)(); }},
      {"people merged", [&] { ch.merge(); }},
      {"a photo of another sender deleted", remove([&] { return ch.media().back(); })},
      // A case is taken up from the last build while its posts, its note and
      // what its neighbours give it stay as they were: changes that reach a
      // case from outside its own posts.
      {"a note on the post's case", note("sr:24050001", "Compressor", "closed", "call back")},
      {"the note's type taken off", note("sr:24050001", "", "closed", "call back")},
      {"a note under an older reading of an SR", note("sr:24050099", "Noise", "", "")},
      {"the notes cleared",
       [&] {
         note("sr:24050001", "", "", "")();
         note("sr:24050099", "", "", "")();
       }},
      {"the post's case acknowledged",
       [&] {
         const auto ix = must(Build(base::Context(), a.db()));
         for (const auto& c : ix->Cases) ASSERT_TRUE(SetChecked(base::Context(), a.db(), c->Key, CheckSig(*c), false));
       }},
      {"the post's form edited",
       [&] {
         edited(ch.posts().front(), "SR: 24050001\nBarcode: 5150201AA1234\nModel: RT-250\nProblem: door broken");
       }},
      {"edited again, its SR kept",
       [&] { edited(ch.posts().front(), "SR: 24050001\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: gas leak"); }},
      {"another case on the post's barcode",
       [&] { twin = ch.postLike(0, "SR: 24050077\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: noise", 3600000); }},
      {"an SR case on a barcode of its own",
       [&] {
         ch.postLike(0, "SR: 24050081\nBarcode: 5150201ZZ9999\nExpert ID: 77\nModel: RT-185\nProblem: noise", 3600000);
       }},
      {"a post without an SR paired with it",
       [&] { ch.postLike(0, "Barcode: 5150201ZZ9999\nExpert ID: 77\nModel: RT-185\nProblem: noise", 7200000); }},
      {"a second SR case of that barcode fitting it, farther off",
       [&] {
         ch.postLike(0, "SR: 24050082\nBarcode: 5150201ZZ9999\nExpert ID: 77\nModel: RT-185\nProblem: noise", 25200000);
       }},
      {"the second SR case no longer fitting",
       [&] { edited(ch.posts().back(), "SR: 24050082\nBarcode: 5150201ZZ9999\nExpert ID: 78\nProblem: door broken"); }},
      {"the SR taken off every post of that barcode",
       sql("UPDATE message SET body = 'Barcode: 5150201ZZ9999\nExpert ID: 77\nModel: RT-185\nProblem: noise' "
           "WHERE body LIKE 'SR: 2405008_%' AND message_id > ?",
           0)},
      // New posts later than every other go on at the end of the kept list.
      {"an SR case after every other post",
       [&] {
         ch.postLike(0, "SR: 24050084\nBarcode: 5150201YY8888\nExpert ID: 77\nModel: RT-185\nProblem: noise",
                     300 * kHour);
       }},
      {"a post without an SR after it, paired with it",
       [&] { ch.postLike(0, "Barcode: 5150201YY8888\nExpert ID: 77\nModel: RT-185\nProblem: noise", 301 * kHour); }},
      {"and one given its SR back",
       sql("UPDATE message SET body = 'SR: 24050081\nBarcode: 5150201ZZ9999\nExpert ID: 77\nModel: RT-185\nProblem: "
           "noise' "
           "WHERE message_id = (SELECT MIN(message_id) FROM message WHERE body LIKE '%ZZ9999%' AND message_id > ?)",
           0)},
      // What placing keeps of a post's own form from build to build follows
      // each edit of it: an SR post moved onto the paired barcode (a second
      // fitting SR at the same distance), its SR taken off so that it pairs
      // itself, its barcode changed, and its SR back.
      {"an SR post on a barcode of its own",
       [&] {
         srPost = ch.postLike(0, "SR: 24050083\nBarcode: 5150201ZZ8888\nExpert ID: 77\nModel: RT-185\nProblem: noise",
                              10800000);
       }},
      {"its barcode the paired one's",
       [&] { edited(srPost, "SR: 24050083\nBarcode: 5150201ZZ9999\nExpert ID: 77\nModel: RT-185\nProblem: noise"); }},
      {"its SR taken off, so that it pairs on the barcode",
       [&] { edited(srPost, "Barcode: 5150201ZZ9999\nExpert ID: 77\nModel: RT-185\nProblem: noise"); }},
      {"its barcode another again",
       [&] { edited(srPost, "Barcode: 5150201ZZ8888\nExpert ID: 77\nModel: RT-185\nProblem: noise"); }},
      {"its SR and the paired barcode back",
       [&] { edited(srPost, "SR: 24050083\nBarcode: 5150201ZZ9999\nExpert ID: 77\nModel: RT-185\nProblem: noise"); }},
      {"the post's cases said to be one", pair("pair:sr:24050001|sr:24050077", "same")},
      {"a decision that clashes with it", pair("pair:sr:24050078|sr:24050077", "same")},
      {"and then different", pair("pair:sr:24050001|sr:24050077", "different")},
      {"the decisions taken back",
       [&] {
         pair("pair:sr:24050001|sr:24050077", "")();
         pair("pair:sr:24050078|sr:24050077", "")();
       }},
      {"a sales date that could be read either way",
       [&] { ch.postLike(0, "SR: 24050079\nSales date: 05-06-2023\nProblem: noise", 60000); }},
      {"its poster writes a date month first",
       [&] { ch.postLike(0, "SR: 24050080\nSales date: 12-25-2023\nProblem: noise", 90000); }},
      {"that date deleted", remove([&] { return ch.posts().back(); })},
      {"ten forms more",
       [&] {
         for (int i = 0; i < 10; ++i) ch.postForm();
       }},
      {"the post's chat given no role", role(ch.chatOf(0), "")},
      // The chat's forms are counted while it has no role.
      {"a form of that chat edited to none",
       inChat("UPDATE message SET body = 'ok, on the way' WHERE message_id = (SELECT MAX(message_id) FROM message "
              "WHERE chat_id = ? AND body LIKE '%Problem%')",
              ch.chatOf(0))},
      {"a form of another chat moved to it",
       inChat("UPDATE message SET chat_id = ?1 WHERE message_id = (SELECT MAX(message_id) FROM message WHERE chat_id "
              "IN ('c1@g.us', 'c2@g.us', 'c3@g.us') AND chat_id <> ?1 AND body LIKE '%Problem%')",
              ch.chatOf(0))},
      {"every form of that chat edited to none", inChat("UPDATE message SET body = 'ok', caption = NULL WHERE chat_id "
                                                        "= ? AND (body LIKE '%:%' OR caption LIKE '%:%')",
                                                        ch.chatOf(0))},
      {"and complaints again", role(ch.chatOf(0), "complaints")},
      {"the post's chat kept latest", keep(ch.chatOf(0), "latest")},
      {"and in full again", keep(ch.chatOf(0), "full")},
      {"people merged again",
       [&] {
         ch.merge();
         ch.merge();
       }},
      // Barcodes read from files are kept while no scan and no chat's role
      // moves: a file that comes to a message, or leaves it, is seen by the
      // log alone.
      {"a barcode read from a file no message has yet",
       [&] {
         sql("INSERT INTO media_object(sha256, size_bytes, mime_type, rel_path, first_stored_at) "
             "VALUES(X'A1', 10, 'image/jpeg', 'a1', ?)",
             1)();
         sql("INSERT INTO media_code(sha256, value, at_ms) VALUES(X'A1', '5150201AA1234', ?)", 1)();
       }},
      {"a photo by the post given that file",
       [&] {
         was = ch.photoNear(0, true, 45000);
         sql("UPDATE message_media SET sha256 = X'A1', fetch_status = 'stored' WHERE message_id = ?", was)();
       }},
      {"a photo far from any post given it too",
       [&] {
         to = ch.photoNear(0, false, 40 * kHour);
         sql("UPDATE message_media SET sha256 = X'A1', fetch_status = 'stored' WHERE message_id = ?", to)();
       }},
      {"the first photo's file taken off it",
       [&] { sql("UPDATE message_media SET sha256 = NULL WHERE message_id = ?", was)(); }},
      {"the far photo's chat given no role", [&] { role(ch.chatOf(0), "")(); }},
      {"and complaints again, the far photo deleted",
       [&] {
         role(ch.chatOf(0), "complaints")();
         remove([&] { return to; })();
       }},
      // The marks of a case taken up are kept while no case joins or leaves
      // its groups: changes that reach them from other cases.
      {"a case of a barcode of its own",
       [&] {
         made = {ch.postLike(0, "SR: 24050093\nBarcode: 5150201ZZ7777\nModel: RT-185\nProblem: noise", 43200000)};
       }},
      {"the case on the post's barcode moved to that one",
       rewriteOf(twin, "SR: 24050077\nBarcode: 5150201ZZ7777\nModel: RT-185\nProblem: noise")},
      {"one case leaves that barcode as another joins it",
       [&] {
         rewriteOf(twin, "SR: 24050077\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: noise")();
         made.push_back(
             ch.postLike(0, "SR: 24050094\nBarcode: 5150201ZZ7777\nModel: RT-185\nProblem: noise", 43260000));
       }},
      {"a burst of three cases a day later",
       [&] {
         made.clear();
         for (int i = 0; i < 3; ++i) {
           made.push_back(ch.postLike(
               0, "SR: 2405009" + std::to_string(i) + "\nBarcode: 5150201AA1234\nModel: RT-185\nProblem: noise",
               86400000 + i * 1200000));
         }
       }},
      {"its middle case deleted", remove([&] { return made.at(1); })},
      {"the two left said to be different", pair("pair:sr:24050090|sr:24050092", "different")},
      {"and that taken back", pair("pair:sr:24050090|sr:24050092", "")},
      {"a case of a centre of its own",
       [&] { made = {ch.postLike(0, "Service centre: Uttara\nSR: 24050095\nProblem: noise", 18000000)}; }},
      {"two more cases write it in capitals",
       [&] {
         for (int i = 0; i < 2; ++i) {
           made.push_back(
               ch.postLike(1, "Service centre: UTTARA\nSR: 2405009" + std::to_string(6 + i) + "\nProblem: noise",
                           18000000 + i * 60000));
         }
       }},
      {"both of those deleted",
       [&] {
         remove([&] { return made.at(1); })();
         remove([&] { return made.at(2); })();
       }},
      {"that centre's case sent a day earlier",
       [&] { sql("UPDATE message SET ts_sent = ts_sent - 86400000 WHERE message_id = ?", made.at(0))(); }},
      {"a repost of its SR sent two days before it",
       [&] { ch.postLike(0, "Service centre: Uttara\nSR: 24050095\nProblem: noise", -172800000); }},
      // Whether a note's case is there is carried from the last build while
      // no case is gone.
      {"a note on an SR no post has yet", note("sr:24050098", "Noise", "closed", "")},
      {"a post of that SR", [&] { made = {ch.postLike(0, "SR: 24050098\nModel: RT-185\nProblem: noise", 90000000)}; }},
      {"that post deleted", remove([&] { return made.at(0); })},
  };
  keptFollows(kept, a.db(), rows);
}

}  // namespace
}  // namespace pel::cases
