#include "internal/importexport/report.h"

#include "internal/base/json.h"

namespace pel::importexport {
namespace {

base::OrderedJson list(const std::vector<std::string>& l) {
  if (l.empty()) return nullptr;  // never filled
  return l;
}

}  // namespace

std::string ResultJSON(const ImportResult& r, Location loc) {
  base::OrderedJson j;
  j["ChatID"] = r.ChatID;
  j["ChatName"] = r.ChatName;
  j["Entries"] = r.Entries;
  j["Inserted"] = r.Inserted;
  j["Merged"] = r.Merged;
  j["Media"] = r.Media;
  j["MediaStored"] = r.MediaStored;
  j["MediaMissing"] = r.MediaMissing;
  j["Deleted"] = r.Deleted;
  j["Quotes"] = r.Quotes;
  j["System"] = r.System;
  j["Unmentioned"] = list(r.Unmentioned);
  j["SameAs"] = r.SameAs;
  j["From"] = rfc3339(r.From, loc);
  j["To"] = rfc3339(r.To, loc);
  j["Files"] = list(r.Files);
  j["TimeZone"] = r.TimeZone;
  j["DateOrder"] = r.DateOrder;
  j["DateGuessed"] = r.DateGuessed;
  j["DateWhy"] = r.DateWhy;
  j["KeptAsText"] = list(r.KeptAsText);
  j["Backwards"] = list(r.Backwards);
  j["Unread"] = list(r.Unread);
  j["Markers"] = list(r.Markers);
  j["MediaFailed"] = list(r.MediaFailed);
  j["SameNameAs"] = r.SameNameAs;
  j["SameNameWhy"] = r.SameNameWhy;
  j["Warnings"] = list(r.Warnings);
  return base::DumpJSON(j);
}

}  // namespace pel::importexport
