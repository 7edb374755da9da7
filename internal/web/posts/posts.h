#pragma once
// The posts service: the answer of the posts view of test and other chats
// read from the archive or from its kept reading, and what the view keeps
// between requests: its recent answers, and its readings of the chats of each
// role kept up from the change log.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/base.h"
#include "internal/web/filter.h"
#include "internal/web/posts/kept.h"
#include "internal/web/posts/rules.h"
#include "internal/web/records.h"

namespace pel::store {
class DB;
}

namespace pel::web {

// One report: the messages one person posted in one chat, each at most the
// report gap after the one before.
struct report {
  pageRow first, last;
  std::vector<const apiMsg*> msgs;
};

// One page of reports.
struct page {
  std::vector<apiMsg> msgs;     // oldest first
  std::vector<report> reports;  // by their first message, oldest first; the left-out one gone
  std::optional<postCursor> next;
};

// What a report shows: its fields, the rest of its labelled messages, its codes.
struct reportText {
  std::vector<std::pair<std::string, std::string>> fields;  // label, value, in order
  std::string rest;
  std::vector<std::string> codes;
};

class Posts;

// The report's fields, rest and codes, each message's labelled lines read
// through memo when given (the JSON answer), else afresh (the spreadsheet).
reportText readReport(const report& rep, Posts* memo);
// A message's text and caption joined by join; either alone when the other is
// empty.
std::string textAndCaption(const apiMsg& m, std::string_view join);

// What one reading of the posts page asks for.
struct postsAsk {
  std::string role;
  filter f;
  bool csv = false;    // the spreadsheet
  bool media = false;  // reports with a picture, a video or a document near
  std::optional<postCursor> before;
};

// A reading that failed, and whether it failed on the messages (where the
// words searched for are the likely cause) or on the chats.
struct postsFault {
  base::Error err;
  bool messages = false;
};

// The posts page's answer or, for the spreadsheet, the reports to write into
// it with their columns; the chats' titles by id either way.
struct postsRead {
  base::OrderedJson out;
  std::optional<page> sheet;
  std::vector<postColumn> columns;
  std::map<std::string, std::string> titles;
};

class Posts {
 public:
  Posts() = default;
  Posts(const Posts&) = delete;
  Posts& operator=(const Posts&) = delete;

  // The answer of ask as of the archive's present moment: a plain filter of
  // chats is answered from the role's kept reading, anything else from the
  // archive. A failed query fails the whole reading. Any thread.
  std::expected<postsRead, postsFault> read(const std::shared_ptr<store::DB>& db, const base::Context& ctx,
                                            postsAsk ask);
  // The answer kept for key at gen, when it is younger than maxAgeMS.
  std::optional<std::string> answer(std::string_view key, int64_t gen, int64_t maxAgeMS);
  // Keeps body as the answer of key at gen, dropping the oldest beyond kept.
  void keep(const std::string& key, int64_t gen, const std::string& body, size_t kept);
  // The reading of the chats of the role: "tests" or any other (under its
  // own lock).
  postsReading& reading(std::string_view role) { return role == "tests" ? tests_ : other_; }
  // fieldsOf(text), kept for the texts of the pages lately answered: a page
  // after a write shows mostly the messages the one before showed.
  std::shared_ptr<const fieldsRead> fields(const std::string& text);

 private:
  // One answer by its role and query, for the change generation it was read
  // at.
  struct memo {
    std::string key;
    int64_t gen = 0;
    int64_t at = 0;  // when it was read, ms
    std::string body;
  };
  // mu_ guards memos_ (newest last, a few at most); a leaf, held only to look
  // up and insert.
  std::mutex mu_;
  std::deque<memo> memos_;
  postsReading tests_, other_;
  // fieldsMu_ guards fields_, the texts read lately; a leaf, never held
  // while a text is read.
  std::mutex fieldsMu_;
  std::unordered_map<std::string, std::shared_ptr<const fieldsRead>> fields_;
};

}  // namespace pel::web
