// What the chat list, the people pages and the status line keep between
// requests: the last-saved mark and the count of links waiting for review are
// read here; the chat list's rows and the people's names are kept for
// chats.cc and records.cc.

#include "internal/web/browsing.h"

#include <algorithm>

#include "internal/store/db.h"
#include "internal/web/link.h"
#include "internal/web/server.h"

namespace pel::web {

int64_t Browsing::lastSaved(const base::Context& ctx) {
  int64_t g = face_.DB->Generation();
  savedMark mark;
  {
    std::lock_guard lock(savedMu_);
    if (saved_.gen == g) return saved_.ts;
    mark = saved_;
  }
  auto c = face_.DB->Read(ctx);
  if (!c) return mark.ts;
  // The newest row id is the rowid tree's last entry; a smaller one than
  // before means rows went away, so look at them all again.
  auto top = (*c)->QueryInt(kTopMessageSQL);
  if (!top) return mark.ts;
  if (*top < mark.maxID) mark = savedMark{};
  if (*top > mark.maxID) {
    auto row = (*c)->QueryRow(kSavedSinceSQL, mark.maxID, *top);
    if (!row) return mark.ts;
    mark.ts = std::max(mark.ts, row->Int(0));
    mark.maxID = *top;
  }
  mark.gen = g;
  std::lock_guard lock(savedMu_);
  if (saved_.gen <= g) saved_ = mark;
  return mark.ts;
}

int64_t Browsing::toCheck(const base::Context& ctx) {
  int64_t g = face_.DB->Generation();
  {
    std::lock_guard lock(checkedMu_);
    if (checked_.gen == g) return checked_.n;
  }
  auto c = face_.DB->Read(ctx);
  if (!c) return 0;
  auto n = (*c)->QueryInt(kToCheckSQL);
  if (!n) return 0;
  std::lock_guard lock(checkedMu_);
  if (checked_.gen <= g) checked_ = {g, *n};
  return *n;
}

}  // namespace pel::web
