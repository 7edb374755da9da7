// The sentences of the gaps that chat-export imports and export links leave,
// and the route that carries out the user's answer to one.

#include <fmt/format.h>

#include "internal/care/care.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_care.h"
#include "internal/web/impl.h"
#include "internal/web/wording.h"

namespace pel::web {
namespace {

// The evidence object; anything unreadable reads as no keys at all.
base::Json evidenceOf(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return base::Json::object();
  return std::move(*j);
}

std::string textOf(const base::Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t countOf(const base::Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

bool flagOf(const base::Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> listOf(const base::Json& e, const char* key) {
  std::vector<std::string> out;
  auto it = e.find(key);
  if (it == e.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}

std::string orderWords(std::string_view order) {
  if (order == "dmy") return "day first (03/11 as 3 November)";
  if (order == "mdy") return "month first (03/11 as 11 March)";
  if (order == "ymd") return "year first";
  return "";
}

std::string typeWords(std::string_view type) {
  if (type == "group") return "a group";
  if (type == "individual") return "a chat with one person";
  return "";
}

std::string linkReason(const base::Json& e) {
  std::string why = textOf(e, "why");
  if (why == "no_overlap") return "but they share no messages yet to show it's the same chat";
  if (why == "too_few") return "but they share too few messages yet to show it's the same chat";
  if (why == "different") return "but over the time both cover, their messages differ";
  if (why == "kind")
    return "but the export is " + typeWords(textOf(e, "exportType")) + " and this is " +
           typeWords(textOf(e, "realType"));
  return "";
}

}  // namespace

std::pair<std::string, bool> importGapText(std::string_view kind, int64_t n, std::string_view evidence) {
  base::Json e = evidenceOf(evidence);
  if (int64_t c = countOf(e, "count"); c != 0) n = c;
  bool one = n == 1;
  std::string file = textOf(e, "file");
  std::string fileIn = file.empty() ? "" : " in “" + file + "”";
  auto lines = listOf(e, "lines");
  std::string first = lines.empty() ? "" : " First: " + lines.front();

  if (kind == "export_unread")
    return {plural(n, "part", "parts") + " of the chat export" + (file.empty() ? "" : " “" + file + "”") +
                " couldn't be read, and " + (one ? "isn't" : "aren't") + " in the archive." + first,
            true};
  if (kind == "same_name_chat")
    return {fmt::format("Kept apart from “{}”: it has the same name, but {}. If they're the same chat, join them.",
                        textOf(e, "otherName"), textOf(e, "why")),
            true};
  if (kind == "date_order_guessed")
    return {fmt::format("Dates{} were read {}: {}. If that's wrong, every date from that file is wrong.", fileIn,
                        orderWords(textOf(e, "order")), textOf(e, "why")),
            true};
  if (kind == "date_order_conflict") {
    std::string earlierFile = textOf(e, "earlierFile");
    return {fmt::format("“{}” wasn't brought in: its dates are {} ({}), but this chat's earlier export{} was read "
                        "{}{}. The messages from that earlier export may have the wrong dates.",
                        file, orderWords(textOf(e, "now")), textOf(e, "why"),
                        earlierFile.empty() ? "" : " “" + earlierFile + "”", orderWords(textOf(e, "earlier")),
                        flagOf(e, "earlierGuessed") ? ", a guess" : ""),
            true};
  }
  if (kind == "export_kept_as_text")
    return {plural(n, "line", "lines") + fileIn + " looked like the start of a message but " + (one ? "was" : "were") +
                " kept as part of the message above, as pasted text." + first,
            true};
  if (kind == "export_link_ambiguous") {
    auto names = listOf(e, "names");
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    return {fmt::format("{} are called “{}”, so none was joined to this chat: any of them could be it ({}).",
                        plural(static_cast<int64_t>(names.size()), "chat export", "chat exports"), textOf(e, "name"),
                        joined),
            true};
  }
  if (kind == "export_link_suggested")
    return {fmt::format("The chat export “{}” has this chat's name, {}, so it wasn't joined to it. If it is this "
                        "chat, join them.",
                        textOf(e, "exportName"), linkReason(e)),
            true};
  if (kind == "export_times_backwards")
    return {plural(n, "message", "messages") + fileIn + " " + (one ? "is" : "are") +
                " dated earlier than the message above (sent from a phone that was offline, or pasted in). Each was "
                "kept as a message." +
                first,
            true};
  return {"", false};
}

void apiGapAction(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  std::string chatID, kind, action;
  if (!body || !textField(*body, "chatId", chatID) || !textField(*body, "kind", kind) ||
      !textField(*body, "action", action)) {
    apiError(w, 400, "bad request");
    return;
  }
  auto s = care::GapAction(*srv.face.DB, r.ctx, chatID, kind, action);
  if (!s && s.error().Is(care::kActionNotAllowed)) {
    apiError(w, 400, "That can't be done for this item.");
    return;
  }
  if (!s) {
    failed(w, r, 500, kReadFailed, s.error());
    return;
  }
  if (action == "join" || action == "link") srv.cases.forget();
  writeJSON(w, base::OrderedJson{{"ok", true}});
}

}  // namespace pel::web
