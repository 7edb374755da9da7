#pragma once
// What the media grid reads of every message with a file row, kept between
// requests (log_kept.h): the message's time, chat and kind, whether it is
// shown (live and not a stub) and its file's status. With it a grid filtered
// by words reads only the words' matches from the archive, and the records of
// the one page it shows.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"
#include "internal/web/log_kept.h"

namespace pel::web {

// Texts numbered in the order first met.
struct numbered {
  std::vector<std::string> names;
  std::unordered_map<std::string, int> index;
  int of(std::string_view name);
};

struct mediaKeySet {
  struct key {
    int64_t id = 0;
    int64_t ts = 0;
    int32_t chat = 0;    // into chats
    int16_t kind = 0;    // into kinds
    int16_t status = 0;  // into statuses
    bool shown = false;  // live and not a stub
  };
  std::vector<key> keys;  // by id
  numbered chats, kinds, statuses;

  // The key of message id; null when the message has no file row.
  const key* find(int64_t id) const;
  [[nodiscard]] base::Status refresh(sqlite::Conn& c, const std::vector<int64_t>* ids);
};

struct mediaKeys : logKept<mediaKeySet> {
  mediaKeys() : logKept("the media grid's keys") {}
};

}  // namespace pel::web
