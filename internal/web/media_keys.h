#pragma once
// What the media grid reads of every message with a file row, kept in memory
// between requests: the message's time, chat and kind, whether it is shown
// (live and not a stub) and its file's status. The keys are brought to the
// moment of each request from the archive's change log (message_change, which
// the archive's triggers feed in every write that changes a message or its
// file row), so that a grid filtered by words reads only the words' matches
// from the archive, and the records of the one page it shows.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"

namespace pel::web {

class mediaKeys {
 public:
  struct key {
    int64_t id = 0;
    int64_t ts = 0;
    int32_t chat = 0;    // into chats
    int16_t kind = 0;    // into kinds
    int16_t status = 0;  // into statuses
    bool shown = false;  // live and not a stub
  };
  // The keys at one moment, by id, and the texts their numbers stand for.
  struct view {
    const std::vector<key>& keys;
    const std::vector<std::string>& chats;
    const std::vector<std::string>& kinds;
    const std::vector<std::string>& statuses;
    // The key of message id; null when the message has no file row.
    const key* find(int64_t id) const;
  };

  mediaKeys() = default;
  mediaKeys(const mediaKeys&) = delete;
  mediaKeys& operator=(const mediaKeys&) = delete;
  // Waits for a reading begun in the background.
  ~mediaKeys();

  // Brings the keys to the moment of c's read transaction (the caller holds a
  // snapshot on c) and calls fn with them, under the keys' lock. False, and fn
  // not called, when they can't stand for that moment: they are still being
  // read for the first time (in the background, through db), a request of a
  // later moment moved them on, or the change log lost entries they need (they
  // are then read again) or couldn't be read. The caller then reads the
  // archive itself. Any thread.
  bool with(sqlite::Conn& c, const std::shared_ptr<store::DB>& db, const std::function<void(const view&)>& fn);
  // Begins reading every key in the background, unless they are read or
  // being read.
  void prepare(const std::shared_ptr<store::DB>& db);
  // Returns once no reading runs in the background.
  void settle();

 private:
  struct texts {
    std::vector<std::string> names;
    std::unordered_map<std::string, int> index;
    int of(std::string_view name);
  };
  struct state {
    int64_t seq = 0;  // the change log's last entry the keys take in
    std::vector<key> keys;
    texts chats, kinds, statuses;
  };
  // Every key, or those of ids, as c reads them now; sorted by id.
  static base::Result<std::vector<key>> read(sqlite::Conn& c, state& st, const std::vector<int64_t>* ids);
  // Reads every key anew in the background, unless a reading runs. Holds mu_.
  void readAllLater(const std::shared_ptr<store::DB>& db);

  // mu_ guards everything below; a request holds it to bring the keys to its
  // moment and to read them.
  std::mutex mu_;
  bool loaded_ = false;
  bool loading_ = false;
  state st_;
  std::jthread loader_;
};

}  // namespace pel::web
