// The barcode scans' routes: what the photo scan has left, and the queue of
// videos that the browser plays, grabbing frames and sending them back.

#include <charconv>
#include <cmath>

#include "internal/media/media.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_media.h"
#include "internal/web/impl.h"
#include "internal/web/photo_scans.h"

namespace pel::web {

namespace {

// Said when a scan's record can't be written; the cause goes to the log.
constexpr std::string_view kSaveFailed = "That couldn't be saved. Try again.";

// A file hash sent by the browser: 64 hex digits, as 32 bytes.
std::optional<std::string> shaBytes(std::string_view hex) {
  auto b = base::Unhex(hex);
  if (!b || b->size() != 32) return std::nullopt;
  return b;
}

int64_t decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// A scan write's failure: a hash that names no video is the browser's
// mistake; anything else is logged and answered with a fixed sentence.
void recordFailed(Response& w, const Request& r, const base::Error& e) {
  if (e.Is(media::kNotScannable)) {
    apiError(w, 400, "bad request");
    return;
  }
  failed(w, r, 500, kSaveFailed, e);
}

}  // namespace

void apiScanNext(Server::Impl& srv, Response& w, const Request& r) {
  base::OrderedJson out;
  auto next = media::nextVideo(*srv.face.DB, readingCtx(r.ctx));
  if (!next) {
    out["next"] = nullptr;
  } else {
    base::OrderedJson item;
    item["sha"] = next->sha;
    item["url"] = "/media/" + next->sha;
    double whole = 0;
    if (std::modf(next->dur, &whole) == 0 && std::abs(whole) < 9e15) {
      item["dur"] = static_cast<int64_t>(whole);
    } else {
      item["dur"] = next->dur;
    }
    out["next"] = std::move(item);
  }
  writeJSON(w, out);
}

void apiScanStatus(Server::Impl& srv, Response& w, const Request& r) {
  media::ScanStatus st = media::scanStatus(*srv.face.DB, readingCtx(r.ctx));
  base::OrderedJson out;
  out["files"] = st.files;
  out["codes"] = st.codes;
  out["photosLeft"] = st.photosLeft;
  out["videosLeft"] = st.videosLeft;
  writeJSON(w, out);
}

void apiScanFrame(Server::Impl& srv, Response& w, const Request& r) {
  auto sha = shaBytes(r.Query("sha"));
  if (!sha) {
    apiError(w, 400, "bad request");
    return;
  }
  int64_t at = decimal(r.Query("t"));
  // Codes may only be filed under a video or GIF the archive holds.
  auto video = media::scannableVideo(*srv.face.DB, readingCtx(r.ctx), *sha);
  if (!video) {
    failed(w, r, 500, kReadFailed, video.error());
    return;
  }
  if (!*video) {
    apiError(w, 400, "bad request");
    return;
  }
  // The frame is read whole, up to the limit; the form's other parts are
  // dropped as they arrive.
  std::string frame;
  bool sawFrame = false;
  auto fields = r.ReadForm(media::kMaxFrameBytes, [&](const FormPartHead& part) -> BodySink {
    if (part.name != "frame" || sawFrame) return nullptr;
    sawFrame = true;
    return [&frame](std::string_view piece) {
      frame.append(piece);
      return true;
    };
  });
  if (fields && !sawFrame) {
    for (auto& f : *fields) {
      if (f.name == "frame") {
        frame = std::move(f.value);
        sawFrame = true;
        break;
      }
    }
  }
  if (!fields || !sawFrame) {
    apiError(w, 400, "bad request");
    return;
  }
  auto codes = media::ReadCodes(frame);
  if (!codes) {
    apiError(w, 400, "not a picture");
    return;
  }
  if (!codes->empty()) {
    if (auto s = media::RecordFrame(*srv.face.DB, r.ctx, *sha, at, *codes); !s) {
      recordFailed(w, r, s.error());
      return;
    }
    srv.cases.forget();
  }
  base::OrderedJson out;
  out["found"] = *codes;
  writeJSON(w, out);
}

void apiScanDone(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readJSON(r);
  std::optional<std::string> sha;
  int64_t frames = 0;
  std::string hash, state;
  const bool ok = body.has_value() && body->is_object() && textField(*body, "sha", hash) &&
                  intField(*body, "frames", frames) && textField(*body, "state", state);
  if (ok) sha = shaBytes(hash);
  if (!ok || !sha) {
    apiError(w, 400, "bad request");
    return;
  }
  if (auto s = media::RecordDone(*srv.face.DB, r.ctx, *sha, frames, state); !s) {
    recordFailed(w, r, s.error());
    return;
  }
  base::OrderedJson out;
  out["ok"] = true;
  writeJSON(w, out);
}

}  // namespace pel::web
