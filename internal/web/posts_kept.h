#pragma once
// The posts view's reading of the messages of its chats, kept between
// requests and brought to the moment of each request from the archive's
// change log (message_change), so that a request after a write reads only
// the messages the write changed, and a request of other chats reads them
// all once.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"

namespace pel::web {

// One message that may be a post: live, no stub, not a system message, a
// revoke or a reaction, not deleted.
struct postRow {
  int64_t id = 0;
  int64_t ts = 0;
  std::string chat;
  int fromMe = 0;
  std::optional<std::string> identity;  // the sender's identity as stored
  std::optional<std::string> addr;      // the sender's address
  std::vector<std::string> labels;      // of its labelled lines, in order (fieldsOf of text and caption)
  std::vector<std::pair<std::string, std::string>> codes;  // values it names with their kinds, each once
};

class postsReading {
 public:
  postsReading() = default;
  postsReading(const postsReading&) = delete;
  postsReading& operator=(const postsReading&) = delete;

  // Brings the rows of exactly these chats (sorted) to the moment of c's read
  // transaction, which the caller holds, and calls fn with them by message
  // id under the rows' lock. False, and fn not called, when c sees an earlier
  // moment than the rows or a read failed: the caller reads the archive
  // itself. Any thread.
  bool with(sqlite::Conn& c, const std::vector<std::string>& chats,
            const std::function<void(const std::map<int64_t, postRow>&)>& fn);

 private:
  // Reads the rows of chats_ into rows_: all of them, or those of the ids.
  base::Status read(sqlite::Conn& c, const std::vector<int64_t>* ids);

  // mu_ guards everything below; a request holds it while it brings the rows
  // to its moment and reads them.
  std::mutex mu_;
  bool valid_ = false;
  int64_t seq_ = 0;  // the change log's last entry the rows take in
  std::vector<std::string> chats_;
  std::map<int64_t, postRow> rows_;
};

}  // namespace pel::web
