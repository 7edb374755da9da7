#pragma once
// Test helpers for the message upsert, media rows, edits, revokes, reactions
// and relations: an archive whose clock and random source are fixed (so two
// archives fed the same events end alike, ids included), raw events, chats,
// people, and tables dumped as sorted text for comparison.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/chats.h"
#include "internal/store/db.h"
#include "internal/store/people.h"
#include "internal/store/raw.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::store::testutil {

inline constexpr int64_t kMessageNow = 1'700'000'000'000;

// A fresh archive with a fixed clock (kMessageNow) and a counting random source.
class MessageArchive {
 public:
  MessageArchive() : db_(MustOpen(dir_.path())) {}
  DB& db() { return *db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  base::ScopedClock clock_{[] { return kMessageNow; }};
  uint64_t counter_ = 0;
  base::ScopedRandom random_{[this](size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((counter_ >> (8 * (i % 8))) & 0xff);
    ++counter_;
    return b;
  }};
  TempDir dir_;
  std::shared_ptr<DB> db_;
};

// Appends a raw event and returns its id (0 after a failed expectation).
inline int64_t Raw(Tx& tx, std::string_view source = "md_live") {
  static int n = 0;
  auto r = AppendRaw(tx, source, "test", "event " + std::to_string(++n));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : 0;
}

// Makes a group chat.
inline void Chat(Tx& tx, std::string_view chatID, std::string_view type = "group") {
  auto s = UpsertChat(tx, chatID, type, "", "md_live");
  EXPECT_TRUE(s) << s.error().Message();
}

// The identity behind an address ("" after a failed expectation).
inline std::string Person(Tx& tx, std::string_view addrType, std::string_view address) {
  auto r = ResolveIdentity(tx, addrType, address, "md_live");
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : "";
}

// The rows of a query, cells joined by '|' (NULL as "∅"), one per line,
// sorted, so that the order rows were written in does not matter.
inline std::string Rows(sqlite::Conn& c, std::string_view sql) {
  std::vector<std::string> rows;
  auto s = c.Each(sql, [&](const sqlite::Stmt& st) {
    std::string row;
    for (int i = 0; i < st.Columns(); ++i) {
      if (i > 0) row += '|';
      row += st.IsNull(i) ? std::string("∅") : st.Text(i);
    }
    rows.push_back(std::move(row));
  });
  EXPECT_TRUE(s) << sql << ": " << s.error().Message();
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

// The rows of a query as Rows gives them, without the final line break (for
// queries of one row).
inline std::string Row(sqlite::Conn& c, std::string_view sql) {
  std::string r = Rows(c, sql);
  if (!r.empty() && r.back() == '\n') r.pop_back();
  return r;
}

// Row of a query, read inside a write of its own; and a script run in one.
inline std::string RowOf(DB& db, std::string_view sql) {
  std::string out;
  MustWrite(db, [&](Tx& tx) -> base::Status {
    out = Row(tx.Conn(), sql);
    return {};
  });
  return out;
}
inline void MustExec(DB& db, std::string_view sql) {
  MustWrite(db, [&](Tx& tx) { return tx.Conn().ExecScript(sql); });
}

// Every row of the tables a message and the events acting on it write.
inline std::string MessageTables(sqlite::Conn& c) {
  std::string out;
  for (std::string_view t :
       {"message", "message_text", "message_source", "message_version", "message_media", "message_mention",
        "message_entity", "message_relation", "reaction", "ingest_conflict", "gap"}) {
    out += "== " + std::string(t) + "\n" + Rows(c, "SELECT * FROM " + std::string(t));
  }
  return out;
}

}  // namespace pel::store::testutil
