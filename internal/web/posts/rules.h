#pragma once
// The rules of the posts view of test and other chats: labelled lines
// ("Model: X") read out of posts, the columns that the labels people write
// again and again become, how messages make reports, the view's bounds, and
// the paging cursor of the report pages. Pure; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pel::web {

// A report's messages are at most 10 minutes apart.
inline constexpr int64_t kReportGapMS = 600000;
// How much one answer reads: a page of messages, the messages the overview
// walks, the units named, the messages of the spreadsheet.
inline constexpr size_t kPostsPageSize = 240;
inline constexpr size_t kPostsOverviewRows = 200000;
inline constexpr size_t kPostsMaxUnits = 12;
inline constexpr size_t kPostsCSVMessages = 50000;

// One labelled line: the label as written and its cleaned value.
struct labelled {
  std::string label;
  std::string value;
};
// The label and value of a line made of a label, a colon and a value; none
// for any other line, a label holding "http" or a label of one character.
std::optional<labelled> labelledLineOf(std::string_view line);

// The labelled lines of a text: values by label as written (a label's first
// line wins; later lines of the same label are dropped), the labels in order
// of first appearance, and the other lines joined with line feeds, trimmed.
struct fieldsRead {
  std::map<std::string, std::string> fields;
  std::vector<std::string> labels;
  std::string rest;
};
fieldsRead fieldsOf(std::string_view text);

// The column key of a label: lower case, trimmed of blanks, full stops,
// colons, hyphens and "#" at both ends, inner white space made one blank.
std::string labelKey(std::string_view label);

// One column of the posts table.
struct postColumn {
  std::string Key;
  double Pos = 0;  // the label's mean position in its texts
  std::string Label;
  int64_t N = 0;  // reports holding it
};

// The count of reports and the columns, from rows in the order chat, from-me,
// sender, time: a report ends where the sender key changes or more than
// 10 minutes pass.
class overview {
 public:
  // One message, in that order.
  void add(std::string_view senderKey, int64_t ts, std::string_view text);
  // The same with the text's labels already read (fieldsOf(text).labels).
  void addLabels(std::string_view senderKey, int64_t ts, const std::vector<std::string>& labels);
  int64_t total();
  std::vector<postColumn> columns();

  // What the reports made of one label key.
  struct use {
    int64_t reports = 0;
    int64_t posSum = 0;
    int64_t uses = 0;
    std::map<std::string, int64_t> forms;  // written forms by uses
  };
  // The columns of these keys over all reports.
  static std::vector<postColumn> columnsOf(const std::unordered_map<std::string, use>& keys, int64_t all);

 private:
  void endReport();
  std::unordered_map<std::string, use> keys_;
  std::unordered_map<std::string, std::string> keyOf_;  // labelKey by written form
  std::vector<std::string> seen_;                       // keys of the current report
  std::string lastKey_;
  int64_t lastTS_ = 0;
  bool any_ = false;
  int64_t total_ = 0;
};

// The overview of the newest kPostsOverviewRows messages: the count of
// reports and the columns. cut: more messages matched.
struct overviewResult {
  int64_t total = 0;
  std::vector<postColumn> columns;
  size_t messages = 0;
  bool cut = false;
};

// One message of a page as the grouping sees it: its reports are keyed by
// chat, from-me flag and stored sender.
struct pageRow {
  int64_t id = 0, ts = 0;
  std::string chat;
  int fromMe = 0;
  std::string sender;
  std::string key() const { return chat + '\x1f' + std::to_string(fromMe) + '\x1f' + sender; }
};

// Where the next page of reports starts: every message before (ts, id), and
// the messages of the report the last page left out (its chat and sender) up
// to and including its last one on that page.
struct postCursor {
  int64_t ts = 0;
  int64_t id = 0;
  bool rest = false;  // a report was left out
  int64_t endTS = 0;
  int64_t endID = 0;
  std::string chat{};
  int fromMe = 0;
  std::string sender{};

  // One value for the page to hand back.
  std::string text() const;
};
// The cursor of a page's "before": a plain number of ms means every message
// sent before it; none for what can't be read or a number of 0 or less.
std::optional<postCursor> parsePostCursor(std::string_view text);
// Whether a message (its time, id and sender key parts) is on or past the
// cursor: what the next page holds.
bool pastCursor(const postCursor& cur, int64_t ts, int64_t id, const std::string& chat, int fromMe,
                const std::string& sender);

}  // namespace pel::web
