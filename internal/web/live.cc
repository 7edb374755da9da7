#include "internal/web/live.h"

#include "internal/sqlite/sqlite.h"

namespace pel::web {
namespace {

class listenerLive final : public Live {
 public:
  explicit listenerLive(std::shared_ptr<listener::Listener> l) : l_(std::move(l)) {}

  listener::Status Status() override { return l_->Status(); }
  std::string PhoneRequests() override { return l_->PhoneRequests(); }
  base::Status SetPhoneRequests(std::string_view mode) override { return l_->SetPhoneRequests(mode); }
  base::Status Repair() override { return l_->Repair(); }
  void RetryPairing() override { l_->RetryPairing(); }
  base::Result<std::string> PairWithPhone(std::string_view phone) override { return l_->PairWithPhone(phone); }

  base::Status AskNow(const base::Context&, std::string_view chatID) override {
    auto s = l_->AskNow(chatID);
    // Live capture reports a chat without a message to ask from as the
    // missing row of its anchor query.
    if (!s && s.error().Is(sqlite::kNoRows)) return base::Fail(base::Error(kNoAnchor).Wrap("ask now"));
    return s;
  }

  HistoryProgress Progress(const base::Context&, std::string_view chatID) override { return l_->Progress(chatID); }
  wa::KeysAtRest KeysAtRest() override { return l_->KeysAtRest(); }

 private:
  std::shared_ptr<listener::Listener> l_;
};

}  // namespace

base::OrderedJson toJSON(const HistoryProgress& p) { return base::OrderedJson::parse(listener::ToJSON(p)); }

std::shared_ptr<Live> liveOver(std::shared_ptr<listener::Listener> l) {
  if (!l) return nullptr;
  return std::make_shared<listenerLive>(std::move(l));
}

}  // namespace pel::web
