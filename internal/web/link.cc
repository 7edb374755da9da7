// The link record, the link actions and the status answer.

#include "internal/web/link.h"

#include <algorithm>

#include "internal/care/care.h"
#include "internal/listener/listener.h"
#include "internal/store/hold.h"
#include "internal/wa/wa.h"
#include "internal/web/answers.h"
#include "internal/web/browsing.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_link.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"
#include "internal/web/qr.h"
#include "internal/web/records.h"
#include "internal/web/wording.h"

namespace pel::web {
namespace {

constexpr std::string_view kNotRunning = "The WhatsApp link isn't running in this copy.";
constexpr std::string_view kCantConnect = "This copy of Pellistan can't connect to WhatsApp, so it can't be linked.";

struct wording {
  std::string_view label, tone, detail;
  bool errorAsDetail = false;
};

// linked: the copy has an account (it was paired once).
wording wordingOf(std::string_view state, bool linked) {
  if (state == "connected")
    return {"Saving new messages", "ok", "Every message you send or receive is saved here as it arrives."};
  if (state == "starting" || state == "connecting") return {"Connecting", "wait", ""};
  // Never linked, no code could be had: there is nothing yet to reconnect.
  if (state == "disconnected" && !linked)
    return {"WhatsApp can't be reached", "wait",
            "WhatsApp can't be reached to show a code to scan. Pellistan tries again by itself, and the code appears "
            "here as soon as WhatsApp answers."};
  if (state == "disconnected")
    return {"Offline, reconnecting by itself", "wait",
            "Messages sent meanwhile wait on WhatsApp's side and arrive when the connection is back."};
  if (state == "needs_pairing")
    return {"Waiting for you to scan the code", "wait",
            "On your phone: WhatsApp → Settings → Linked devices → Link a device."};
  if (state == "qr_expired") return {"The code expired", "wait", "Get a new code and scan it within a minute."};
  if (state == "logged_out")
    return {"Unlinked from WhatsApp", "bad",
            "WhatsApp removed this link (or the phone wasn't used for 14 days). Link again to keep saving."};
  if (state == "stream_replaced")
    return {"Another program took the link", "bad",
            "Close the other copy of Pellistan (or other WhatsApp tool). This copy takes the link back by itself "
            "within 15 minutes."};
  if (state == "client_outdated") return {"Needs a newer Pellistan", "bad", "", true};
  if (state == "temporarily_banned")
    return {"WhatsApp paused this link", "bad", "Leave it for a while; it will try again by itself."};
  if (state == "paused") return {"Saving paused", "bad", "", true};
  if (state == "cannot_connect")
    return {"Can't connect to WhatsApp", "bad",
            "This copy of Pellistan has no way to connect to WhatsApp, so it saves no new messages. Everything "
            "already in the archive stays readable."};
  return {state, "wait", ""};
}

// A number the phone can be paired with: one leading "+" and the blanks,
// hyphens and brackets people write numbers with are dropped; what is left
// must be 7 to 15 digits.
std::optional<std::string> pairingNumber(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string d;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      d.push_back(c);
    } else if (c != ' ' && c != '-' && c != '(' && c != ')') {
      return std::nullopt;
    }
  }
  if (d.size() < 7 || d.size() > 15) return std::nullopt;
  return d;
}

base::OrderedJson diskJSON(const std::filesystem::path& dir) {
  return care::ToJSON(care::Disk(dir, care::CurrentUsage(dir, false).Total));
}

}  // namespace

std::shared_ptr<web::Live> Server::Impl::live() const {
  if (face.LiveLink) return face.LiveLink;
  return liveOver(face.Listener);
}

base::OrderedJson linkOffJSON() {
  base::OrderedJson o;
  o["state"] = "off";
  o["label"] = "Not running";
  o["detail"] = "This copy was started without the WhatsApp link.";
  o["tone"] = "bad";
  o["running"] = false;
  return o;
}

base::OrderedJson linkJSON(const listener::Status& st, std::string_view state, std::string_view mode, bool withQR) {
  base::OrderedJson o;
  wording wd = wordingOf(state, !st.Account.empty());
  std::string detail(wd.errorAsDetail ? std::string_view(st.LastError) : wd.detail);
  o["state"] = std::string(state);
  o["label"] = std::string(wd.label);
  if (!detail.empty()) o["detail"] = detail;
  o["tone"] = std::string(wd.tone);
  // Live capture holds the account's number alone; it is shown the way every
  // other number is (+880 1712-345678).
  if (!st.Account.empty()) o["account"] = prettyAddr(st.Account + "@s.whatsapp.net");
  if (!st.PushName.empty()) o["name"] = st.PushName;
  if (st.ConnectedSince != 0) o["since"] = st.ConnectedSince;
  if (st.LastPhoneSeen != 0) o["phoneSeen"] = st.LastPhoneSeen;
  if (withQR && !st.QR.empty()) {
    if (auto url = qrDataURL(st.QR)) o["qr"] = *url;
  }
  if (!st.PairCode.empty()) o["code"] = st.PairCode;
  if (!st.LastError.empty()) o["error"] = st.LastError;
  if (st.Messages != 0) o["savedThisRun"] = st.Messages;
  if (st.BackfillOn) o["backfill"] = true;
  if (!mode.empty()) o["phoneAsk"] = std::string(mode);
  o["running"] = true;
  return o;
}

base::OrderedJson Server::Impl::link(bool withQR) const {
  auto lv = live();
  if (!lv) return linkOffJSON();
  listener::Status st = lv->Status();
  return linkJSON(st, listener::StateName(st.State), lv->PhoneRequests(), withQR);
}

void apiLink(Server::Impl& srv, Response& w, const Request&) { writeJSON(w, srv.link(true)); }

void apiLinkAction(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  std::string action, phone, mode;
  bool on = false;
  if (!body || !textField(*body, "action", action) || !textField(*body, "phone", phone) ||
      !boolField(*body, "on", on) || !textField(*body, "mode", mode)) {
    apiError(w, 400, "bad request");
    return;
  }
  auto lv = srv.live();
  if (!lv) {
    apiError(w, 409, kNotRunning);
    return;
  }
  if (lv->Status().State == listener::State::CannotConnect && action != "phone-ask" && action != "older-history") {
    apiError(w, 409, kCantConnect);
    return;
  }
  if (action == "relink") {
    if (auto s = lv->Repair(); !s) {
      if (s.error().Is(listener::kStillLinked)) {
        apiError(w, 409, listener::kStillLinked.text);
      } else {
        failed(w, r, 409, "Couldn't start linking again. Try again in a moment.", s.error());
      }
      return;
    }
  } else if (action == "new-code") {
    lv->RetryPairing();
  } else if (action == "phone-ask" || action == "older-history") {
    std::string m = action == "phone-ask" ? mode : (on ? "night" : "off");
    if (auto s = lv->SetPhoneRequests(m); !s) {
      failed(w, r, 500, "That couldn't be saved. Try again.", s.error());
      return;
    }
  } else if (action == "phone-code") {
    auto number = pairingNumber(phone);
    if (!number) {
      apiError(w, 400,
               "Couldn't get a code: type the phone number with its country code, 7 to 15 digits, for example "
               "8801712345678.");
      return;
    }
    if (auto code = lv->PairWithPhone(*number); !code) {
      const char* text =
          code.error().Is(listener::kAlreadyLinked)
              ? "Couldn't get a code: this copy is linked to WhatsApp already, so there's nothing to do."
          : code.error().Is(listener::kPairingEnded)
              ? "Couldn't get a code: the connection for linking has ended. Ask for a new code, then try the "
                "phone number again."
              : "Couldn't get a code: WhatsApp didn't give one. Check the number and try again.";
      failed(w, r, 400, text, code.error());
      return;
    }
  } else {
    apiError(w, 400, "unknown action");
    return;
  }
  writeJSON(w, srv.link(true));
}

void apiStatus(Server::Impl& srv, Response& w, const Request& r) {
  base::OrderedJson o;
  const base::Context ctx = readingCtx(r.ctx);
  o["link"] = srv.link(false);
  o["toCheck"] = srv.browsing.toCheck(ctx);
  base::OrderedJson jobs = base::OrderedJson::array();
  for (const auto& j : srv.jobs.list()) jobs.push_back(JobJSON(j));
  o["jobs"] = jobs;
  o["lastSaved"] = srv.browsing.lastSaved(ctx);
  o["disk"] = diskJSON(srv.face.DB->Dir);
  writeJSON(w, o);
}

}  // namespace pel::web
