#pragma once
// Texts as the archive compares and indexes them: the comparison key of a
// text, and the barcodes, service-request numbers and mentions found in a
// message. Everything here is pure and may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace pel::store {

// The comparison key of a text: direction marks (U+200E, U+200F, U+202A,
// U+202C, U+2068, U+2069) and byte-order marks (U+FEFF) dropped, every run of
// white space one blank, no leading or trailing white space, simple lower
// case. Invalid UTF-8 counts as U+FFFD. Two texts or names are the same to the
// archive when their keys are equal.
std::string NormText(std::string_view text);

inline constexpr std::string_view kEntityBarcode = "barcode";
inline constexpr std::string_view kEntitySR = "sr";

// A barcode or service-request number found in a message (message_entity).
struct Entity {
  std::string Kind;  // kEntityBarcode or kEntitySR
  std::string Value;
  bool operator==(const Entity&) const = default;
};

// An @-mention of a person in a message.
struct Mention {
  std::string IdentityID;  // the mentioned identity, when known
  std::string Text;        // the mention as written
};

// The barcodes (upper-cased, each once, in text order) and then the
// service-request numbers written after SR labels (each once, in text order)
// of a text. Bengali digits count as ASCII ones. A value may be both. Every
// label reads the rest of its line, also when it stands among the words of
// another; a token glued to letters that is longer than 64 characters is not
// kept. Time and memory grow with the text's length.
std::vector<Entity> ExtractEntities(std::string_view text);

// The message_entity values of a message: the entities of its body, caption
// and media file name read as one text, one line each.
std::vector<Entity> messageEntities(std::string_view body, std::string_view caption, std::string_view fileName);

// One message_mention row; an empty identity_id is stored as NULL.
struct MentionRow {
  std::string mention;
  std::string identity_id;
};

// The message_mention rows of a message's mentions, in order: keyed by the
// identity id when known, else by the text trimmed of white space; a mention
// with neither is left out, and a key already given keeps its first row (the
// table holds one row per key).
std::vector<MentionRow> mentionRows(const std::vector<Mention>& mentions);

}  // namespace pel::store
