// The page of a chat copy: one HTML file that reads offline beside its files.

#include <fmt/format.h>

#include <ctime>

#include "internal/base/base.h"
#include "internal/web/answers.h"
#include "internal/web/care_copy.h"
#include "internal/web/http/http.h"

namespace pel::web {
namespace {

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::tm local(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string longDay(int64_t ms) {
  std::tm tm = local(ms);
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

// "5 Mar 2024, 14:22".
std::string when(int64_t ms) {
  std::tm tm = local(ms);
  return fmt::format("{} {} {}, {:02d}:{:02d}", tm.tm_mday, std::string_view(kMonths[tm.tm_mon]).substr(0, 3),
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

// The file's path with each part escaped as a URL path segment.
std::string link(std::string_view file) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = file.find('/', start);
    out += QueryEscape(file.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

bool isAud(const apiMsg& m) {
  return (m.Media && m.Media->Mime.starts_with("audio/")) || m.Kind == "ptt" || m.Kind == "audio";
}
bool isImg(const apiMsg& m) {
  return (m.Media && m.Media->Mime.starts_with("image/")) || m.Kind == "image" || m.Kind == "sticker";
}
bool isVid(const apiMsg& m) {
  return (m.Media && m.Media->Mime.starts_with("video/")) || m.Kind == "video" || m.Kind == "gif";
}

constexpr std::string_view kStyle = R"(<style>
@font-face{font-family:"Anek Bangla";src:url("files/anek-bangla.woff2") format("woff2");font-weight:100 800;font-stretch:75% 125%;font-display:swap}
:root{--paper:#EEF2F1;--sheet:#fff;--ink:#17212B;--ink2:#4A5561;--ink3:#7B8590;--rule:#D8DFE1;--mark:#FFD43B}
*{box-sizing:border-box}
body{margin:0;background:var(--paper);color:var(--ink);font:15px/1.55 "Anek Bangla","Nirmala UI","Segoe UI",system-ui,-apple-system,sans-serif}
main{max-width:860px;margin:0 auto;padding:24px 16px;background:var(--sheet);min-height:100vh}
h1{font-size:24px;margin:0 0 4px}
.made{color:var(--ink2);margin:0 0 16px}
.cover{border:1px solid var(--rule);border-radius:8px;padding:12px 16px;margin-bottom:16px}
.day{position:sticky;top:0;background:var(--sheet);color:var(--ink2);font-weight:600;padding:8px 0;border-bottom:1px solid var(--rule);margin-top:16px}
.msg{display:grid;grid-template-columns:56px 1fr;gap:8px;padding:8px 0;border-bottom:1px solid var(--rule)}
.time{color:var(--ink3);font-variant-numeric:tabular-nums}
.who{font-weight:700}
.fwd{color:var(--ink3);font-size:12px;margin-left:6px}
.quote{border-left:3px solid var(--rule);padding:2px 8px;margin:4px 0;color:var(--ink2)}
.text{white-space:pre-wrap;overflow-wrap:anywhere}
img,video{max-width:420px;width:100%;border-radius:8px;display:block;margin:4px 0}
.file{display:inline-block;border:1px solid var(--rule);border-radius:6px;padding:4px 10px;margin:4px 0;color:var(--ink);text-decoration:none}
.nofile{border:1px dashed var(--rule);border-radius:6px;padding:4px 10px;margin:4px 0;color:var(--ink3)}
.note{color:var(--ink3);font-size:13px}
.code{display:inline-block;background:var(--mark);border-radius:4px;padding:0 6px;margin:2px 4px 0 0;font-size:13px}
footer{color:var(--ink3);margin-top:24px;font-size:13px}
@media print{body{background:#fff}main{max-width:none}.day{position:static}}
</style>)";

}  // namespace

std::string_view copyKindWord(std::string_view kind) {
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"text", "Text"},           {"image", "Photo"},       {"sticker", "Sticker"},
      {"video", "Video"},         {"gif", "GIF"},           {"ptt", "Voice message"},
      {"audio", "Audio"},         {"document", "File"},     {"location", "Location"},
      {"contact", "Contact"},     {"poll", "Poll"},         {"revoked", "Deleted"},
      {"media", "Photo or file"}, {"album", "Photo group"},
  };
  for (const auto& [k, w] : kWords)
    if (k == kind) return w;
  return "Other";
}

std::string_view senderColour(int index) {
  static constexpr std::string_view kPalette[] = {"#0F7B6C", "#B4462F", "#5A4FCF", "#9A5B00", "#1F6FB2", "#9C3F86",
                                                  "#3C7D22", "#C2185B", "#6E5A3A", "#00838F", "#7A4BC2", "#7F6A00"};
  if (index < 0 || index > 11) return "#17212B";
  return kPalette[index];
}

std::string copyPage(std::string_view title, const std::vector<copyRow>& rows, int64_t files, int64_t missing,
                     std::string_view zone) {
  std::string h;
  h.reserve(4096 + rows.size() * 400);
  h += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  h += htmlText(title);
  h += "</title>\n";
  h += kStyle;
  h += "\n</head>\n<body>\n<main>\n<h1>" + htmlText(title) + "</h1>\n";
  std::tm now = local(base::NowMS());
  h += fmt::format("<p class=\"made\">Saved from Pellistan on {} {} {}, {:02d}:{:02d}. Times are {}.</p>\n",
                   now.tm_mday, kMonths[now.tm_mon], now.tm_year + 1900, now.tm_hour, now.tm_min, htmlText(zone));
  h += fmt::format("<div class=\"cover\"><p><b>{} messages</b>", rows.size());
  if (!rows.empty())
    h += ", from " + htmlText(longDay(rows.front().m->TS)) + " to " + htmlText(longDay(rows.back().m->TS));
  h += ".</p>";
  if (files != 0) h += fmt::format("<p>{} photos and files are included beside this page.</p>", files);
  if (missing != 0)
    h += fmt::format(
        "<p>{} photos or files weren't saved in the archive when this copy was made, so they show as a note "
        "instead.</p>",
        missing);
  h += "</div>\n";

  std::string lastDay;
  for (const auto& row : rows) {
    const apiMsg& m = *row.m;
    std::tm tm = local(m.TS);
    std::string day = fmt::format("{} {} {} {}", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
    if (day != lastDay) {
      h += "<div class=\"day\">" + htmlText(day) + "</div>\n";
      lastDay = day;
    }
    h += fmt::format("<div class=\"msg\"><div class=\"time\">{:02d}:{:02d}</div><div>", tm.tm_hour, tm.tm_min);
    h += fmt::format("<span class=\"who\" style=\"color:{}\">{}</span>", senderColour(m.Who.Color),
                     htmlText(m.Who.Name));
    if (m.Forwarded) h += "<span class=\"fwd\">forwarded</span>";
    if (m.Quote && (!m.Quote->Text.empty() || !m.Quote->Who.empty()))
      h += "<div class=\"quote\"><b>" + htmlText(m.Quote->Who) + "</b> <span class=\"text\">" +
           htmlText(m.Quote->Text) + "</span></div>";
    if (!row.File.empty()) {
      std::string href = link(row.File);
      if (isImg(m)) {
        h += "<a href=\"" + href + "\"><img src=\"" + href + "\" alt=\"Photo from " + htmlText(m.Who.Name) +
             "\" loading=\"lazy\"></a>";
      } else if (isVid(m)) {
        h += "<video controls preload=\"metadata\" src=\"" + href + "\"></video>";
      } else if (isAud(m)) {
        h += "<audio controls preload=\"none\" src=\"" + href + "\"></audio>";
      } else {
        std::string label = m.Media && !m.Media->Name.empty() ? m.Media->Name : "Open the file";
        h += "<a class=\"file\" href=\"" + href + "\">" + htmlText(label) + "</a>";
      }
    } else if (m.Media) {
      h += "<div class=\"nofile\">" + htmlText(copyKindWord(m.Kind)) + " not saved in the archive</div>";
    }
    if (m.Gone) h += "<div class=\"note\">Deleted before the archive saw it.</div>";
    if (!m.Text.empty()) h += "<div class=\"text\">" + htmlText(m.Text) + "</div>";
    if (!m.Caption.empty()) h += "<div class=\"text\">" + htmlText(m.Caption) + "</div>";
    if (!m.Codes.empty()) {
      h += "<div>";
      for (const auto& c : m.Codes) h += "<span class=\"code\">" + htmlText(c) + "</span>";
      h += "</div>";
    }
    if (m.Deleted != 0 && !m.Gone)
      h += "<div class=\"note\">Deleted for everyone on " + htmlText(when(m.Deleted)) +
           ". The archive had already saved it.</div>";
    if (m.Edits > 0)
      h += std::string("<div class=\"note\">Edited") + (m.Edits > 1 ? fmt::format(" {} times", m.Edits) : "") +
           ". This is the latest version.</div>";
    h += "</div></div>\n";
  }
  h += "<footer>Made by Pellistan: Your WhatsApp, kept safe on this computer. The archive itself keeps every "
       "version, and where each message came from.</footer>\n</main>\n</body>\n</html>\n";
  return h;
}

}  // namespace pel::web
