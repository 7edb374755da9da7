#pragma once
// The posts view's reading of the messages of its chats, kept between
// requests and brought to the moment of each request from the archive's
// change log (message_change), so that a request after a write reads only
// the messages the write changed, and a request of other chats reads them
// all once. Texts are kept once each and the rows name them by number, so
// that a request's walk over every row compares and counts numbers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"
#include "internal/web/media_keys.h"
#include "internal/web/posts/rules.h"

namespace pel::web {

// One message that may be a post: live, no stub, not a system message, a
// revoke or a reaction, not deleted.
struct postRow {
  int64_t id = 0;
  int64_t ts = 0;
  int32_t chat = 0;       // into names
  int32_t identity = -1;  // the sender's identity as stored, into names; -1 for none
  int32_t addr = -1;      // the sender's address, into names; -1 for none
  int fromMe = 0;
  std::vector<int32_t> labels{};  // the written labels of its labelled lines, in order, into forms
  std::vector<int32_t> codes{};   // the values it names with their kinds, each once, into codes
};

// What the rows name by number.
struct postTexts {
  numbered names;                             // chat ids, identities and addresses
  numbered forms;                             // labels as written
  std::vector<int32_t> keyOf;                 // each form's label key, into keys
  numbered keys;                              // label keys
  std::vector<std::vector<int32_t>> formsOf;  // each key's forms
  numbered codes;                             // a value and its kind, joined by a unit separator
  int32_t form(std::string_view label);
};

// What a request's walk over the rows works out, kept with them for as long
// as they and what the walk took besides them stand (kept.cc).
struct postsSummary;

// A row that changed since the summary was worked out: its id and, when it
// was kept before, the row as it was.
struct postChange {
  int64_t id = 0;
  std::optional<postRow> was;
};

// The rows as a request sees them.
struct postsKept {
  const std::map<int64_t, postRow>& rows;
  postTexts& texts;
  uint64_t version;  // goes up with every change of the rows
  std::shared_ptr<postsSummary>& summary;
  // The rows changed since version changesFrom, each once, in the order
  // changed; changesFrom is none when they are not known (every row was read).
  std::vector<postChange>& changes;
  std::optional<uint64_t>& changesFrom;
};

class postsReading {
 public:
  postsReading() = default;
  postsReading(const postsReading&) = delete;
  postsReading& operator=(const postsReading&) = delete;
  // Waits for a reading begun in the background.
  ~postsReading() { settle(); }

  // Brings the rows of exactly these chats (sorted) to the moment of c's read
  // transaction, which the caller holds, and calls fn with them under the
  // rows' lock. False, and fn not called, when c sees an earlier moment than
  // the rows or a read failed: the caller reads the archive itself. Any
  // thread.
  bool with(sqlite::Conn& c, const std::vector<std::string>& chats, const std::function<void(postsKept&)>& fn);

  // Begins reading the rows of the chats that are kept in full among those
  // of role ("tests", or "other" with the ignored ones) in the background,
  // unless a reading runs, so that the first request finds them.
  void prepare(const std::shared_ptr<store::DB>& db, const std::string& role);
  // Returns once no reading runs in the background.
  void settle();

 private:
  // Reads the rows of chats_ into rows_: all of them, or those of the ids.
  base::Status read(sqlite::Conn& c, const std::vector<int64_t>* ids);

  // mu_ guards the fields from valid_ to changesFrom_; a request holds it while
  // it brings the rows to its moment and reads them.
  std::mutex mu_;
  bool valid_ = false;
  int64_t seq_ = 0;       // the change log's last entry the rows take in
  uint64_t version_ = 0;  // goes up with every change of rows_
  std::vector<std::string> chats_;
  std::map<int64_t, postRow> rows_;
  postTexts texts_;
  std::shared_ptr<postsSummary> summary_;
  std::vector<postChange> changes_;
  std::optional<uint64_t> changesFrom_;
  // loaderMu_ guards loader_, the background reading.
  std::mutex loaderMu_;
  std::jthread loader_;
};

class reader;

// What the kept reading answers for the chats of a plain filter: the
// overview, the units and the rows of the page, as the statements of the
// posts service would read them.
struct keptView {
  overviewResult ov;
  base::OrderedJson units = base::OrderedJson::array();
  std::vector<pageRow> rows;
};
// The view of the wanted chats (among tracked, the chats of the role kept
// in full) from the kept reading, from the cursor on, at the moment of rd's
// snapshot; none when the reading can't stand for it (the caller reads the
// archive itself).
std::optional<keptView> fromKept(reader& rd, postsReading& kept, const std::vector<std::string>& tracked,
                                 const std::vector<std::string>& want, const std::optional<postCursor>& cur);

}  // namespace pel::web
