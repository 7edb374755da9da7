#include "internal/web/live.h"

#include <ctime>

#include "internal/store/keep.h"

namespace pel::web {
namespace {

bool knownMode(std::string_view m) { return m == "any" || m == "night" || m == "off"; }

// The local hour now, 0 to 23.
int localHour() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_hour;
}

class listenerLive final : public Live {
 public:
  listenerLive(std::shared_ptr<listener::Listener> l, std::shared_ptr<store::DB> db)
      : l_(std::move(l)), db_(std::move(db)) {}

  listener::Status Status() override { return l_->Status(); }

  std::string PhoneRequests() override { return phoneRequestsOf(*db_, l_->Status().BackfillOn); }

  base::Status SetPhoneRequests(std::string_view mode) override {
    std::string m = knownMode(mode) ? std::string(mode) : "night";
    return db_->Write(base::Context(), [&](store::Tx& tx) { return tx.SetMeta("phone_requests", m); });
  }

  base::Status Repair() override { return l_->Repair(); }
  void RetryPairing() override { l_->RetryPairing(); }
  base::Result<std::string> PairWithPhone(std::string_view phone) override { return l_->PairWithPhone(phone); }

  base::Status AskNow(const base::Context&, std::string_view) override { return base::Fail(kAskNotBuilt); }

  HistoryProgress Progress(const base::Context& ctx, std::string_view chatID) override {
    HistoryProgress p;
    p.Mode = PhoneRequests();
    auto c = db_->Read(ctx);
    if (!c) {
      p.State = p.Mode == "off" ? "off" : "night";
      return p;
    }
    bool exhausted = false;
    if (auto row = (*c)->QueryRow("SELECT history_exhausted, requests_sent FROM chat_sync_state WHERE chat_id=?",
                                  chatID)) {
      exhausted = row->Int(0) == 1;
      p.Requests = row->Int(1);
    }
    if (auto row = (*c)->QueryRow(
            "SELECT COUNT(*), COALESCE(MIN(m.ts_sent),0) FROM message m WHERE m.chat_id=? AND EXISTS "
            "(SELECT 1 FROM message_source s WHERE s.message_id=m.message_id AND s.source='md_ondemand')",
            chatID)) {
      p.Got = row->Int(0);
      p.Oldest = row->Int(1);
    }
    auto real = (*c)->QueryInt(
        "SELECT EXISTS (SELECT 1 FROM message WHERE chat_id=? AND is_stub=0 AND merged_into IS NULL "
        "AND stanza_id NOT LIKE 'x-%' AND stanza_id NOT LIKE 'ios-%')",
        chatID);
    int hour = localHour();
    if (exhausted) {
      p.State = "done";
    } else if (!real || *real == 0) {
      p.State = "no_anchor";
    } else if (p.Mode == "off") {
      p.State = "off";
    } else if (p.Mode == "any" || (hour >= 1 && hour < 6)) {
      p.State = "waiting";
    } else {
      p.State = "night";
    }
    return p;
  }

 private:
  std::shared_ptr<listener::Listener> l_;
  std::shared_ptr<store::DB> db_;
};

}  // namespace

base::OrderedJson toJSON(const HistoryProgress& p) {
  base::OrderedJson o;
  o["state"] = p.State;
  o["mode"] = p.Mode;
  o["got"] = p.Got;
  if (p.Oldest != 0) o["oldest"] = p.Oldest;
  o["requests"] = p.Requests;
  return o;
}

std::string phoneRequestsOf(store::DB& db, bool backfillOn) {
  std::string m = db.Meta("phone_requests");
  if (knownMode(m)) return m;
  return backfillOn ? "night" : "off";
}

std::shared_ptr<Live> liveOver(std::shared_ptr<listener::Listener> l, std::shared_ptr<store::DB> db) {
  if (!l || !db) return nullptr;
  return std::make_shared<listenerLive>(std::move(l), std::move(db));
}

}  // namespace pel::web
