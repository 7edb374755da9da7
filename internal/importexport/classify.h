#pragma once
// What the text of one exported message holds, in the English and Bengali
// wording of WhatsApp's exports. Bengali letters with a nukta are matched only
// in their decomposed form (base letter + U+09BC), as the exports write them;
// texts are compared without normalisation. All pure.

#include <optional>
#include <string>
#include <string_view>

#include "internal/importexport/internal.h"

namespace pel::importexport {

// The patterns of an exported message's media and edit marks. classify
// reads these without running them where it can (classify.cc); the tests
// hold it to them.
inline constexpr std::string_view kAttachedTag = R"re((?s)^[\x{200e}]?<attached:\s*([^>]+)>\s*(.*)$)re";
inline constexpr std::string_view kFileAttached =
    R"re(^[\x{200e}]?(\S(?:.*?\S)?\.\w{2,5}) \((?:file attached|ফাইল সংযুক্ত(?: করা হয়েছে)?|)re"
    R"re(সংযুক্ত ফাইল)\)\s*(.*)$)re";
inline constexpr std::string_view kEditedMark =
    R"re(\s*[\x{200e}]?<(?:This message was edited|[^<>]*(?:এডিট করা হয়েছে|সম্পাদনা করা হয়েছে|)re"
    R"re(সম্পাদিত(?: হয়েছে)?))>\s*$)re";
inline constexpr std::string_view kOmittedTag =
    R"re((?s)^[\x{200e}]?<(image|video|audio|document|sticker|GIF|gif|voice message|Media|media|)re"
    R"re(video note|contact card|view once (?:photo|video|voice message)) omitted>\s*(.*)$)re";

// Fills Kind, Body, Forwarded, Attachment, FileTitle and LegacyKey of a
// message from its text. The texts set are views into `text`, or kept in
// `texts` when the text doesn't hold them as they read.
void classify(Entry& e, std::string_view text, TextStore& texts);
// An attachment or omitted-media line (the old bare "image omitted" is not).
bool isAttachment(std::string_view text);
// The first line holds a group-notice word.
bool isNotice(std::string_view text);
// The text holds the words of the end-to-end encryption notice.
bool knownNotice(std::string_view text);
// The media kind of a file name.
std::string_view kindFromFile(std::string_view name);
// The name without "~" and direction marks, trimmed.
std::string cleanName(std::string_view text);
// The whole text is a tag in angle brackets, such as "<Media omitted>".
bool isMarker(std::string_view text);

// What the tag patterns capture; each reads exactly what its pattern, fully
// matched (the edit mark: found), would give, none when it doesn't match.
struct TagMatch {
  std::string_view first, second;  // the two captures (the edit mark: what comes before it)
};
std::optional<TagMatch> matchAttachedTag(std::string_view text);
std::optional<TagMatch> matchFileAttached(std::string_view line);
std::optional<TagMatch> matchOmittedTag(std::string_view text);
// The text without the edit mark at its end (kEditedMark's leftmost match cut
// off), or none.
std::optional<std::string_view> withoutEditMark(std::string_view text);

}  // namespace pel::importexport
