#pragma once
// Gathering an export: a .zip, a loose .txt or .md, or a folder of them,
// with its chat text chosen and the other files opened by the name the chat
// text gives them. Zip entries are read in memory by their index; nothing of
// an export is ever written to disk here, so entry names ("../x", "/etc/x")
// serve only as names.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/importexport/importexport.h"

namespace pel::importexport {

// The largest chat text read into memory, and the most all candidate chat
// texts of one export may take together.
inline constexpr int64_t kMaxChatTextBytes = int64_t{256} << 20;
inline constexpr int64_t kMaxChatTextsTotal = int64_t{512} << 20;
// The largest media file read (WhatsApp itself sends no file over 2 GB).
inline constexpr int64_t kMaxMediaBytes = int64_t{2} << 30;

// A file of the export opened for reading; closed when destroyed.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Fills at most n bytes of buf; 0 at the end. Fails with kTooLarge once the
  // file gives more than its limit (or a zip entry more than it declares).
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Opens one file of the export afresh on each call. For a zip it keeps the
// archive open for as long as the opener or a reader it made lives. Openers
// may be called, and their readers used, on several threads at once (each
// reader by one thread at a time).
using Opener = std::function<Result<std::unique_ptr<FileReader>>()>;

// One chat text.
struct Source {
  std::string name;  // the path, the folder's path joined with the name, or the zip entry's full name
  std::string data;  // the whole file as read
};

// The files of one export.
struct Bundle {
  std::optional<Source> txt;
  std::optional<Source> md;
  std::map<std::string, Opener> media;       // lower-cased last element of each name → opener
  std::map<std::string, std::string> names;  // the same keys → the last element as the export spells it
  std::string base;                          // the path given to collect
};

// Gathers the export at `path`: a folder (its files, not its subfolders), a
// file whose name ends in ".zip" (case aside), or any other file as one chat
// text or attachment. In a folder, pipes and devices are left out, and a link
// is followed only to a file inside the folder; a link that leads nowhere or
// out of the folder stays as an attachment whose opener fails. The chat texts are read here, each at most
// kMaxChatTextBytes (kTooLarge otherwise); attachments only get openers.
// Errors name the path. Any thread; the bundle is for one thread at a time,
// but for its openers.
[[nodiscard]] Result<Bundle> collect(const std::filesystem::path& path);

// The candidate most likely to be the chat: the one with message heads among
// its first 5001 lines, then the one named like an export ("_chat.txt",
// "WhatsApp Chat with …"), then the one with more heads; the earlier on a tie.
// With `markdown` a choice without any head is dropped. None for no candidates.
std::optional<Source> pickChat(std::vector<Source> candidates, bool markdown);

// The text of a chat file's bytes: a UTF-8 byte-order mark dropped; UTF-16
// after its byte-order mark (FF FE little-, FE FF big-endian) turned into
// UTF-8, an odd last byte dropped and unpaired surrogates made U+FFFD; any
// other bytes as they are.
std::string decodeText(std::string bytes);
// The same text without a copy where none is needed: a view into `bytes`
// (after a UTF-8 byte-order mark) unless they are UTF-16, which is turned
// into UTF-8 in `converted`. The view lasts as long as both strings, unchanged.
std::string_view decodedText(const std::string& bytes, std::string& converted);

// A chat name from the export file's own name ("WhatsApp Chat with Family
// (2).zip" → "Family", "Family_Group.txt" → "Family Group", a leading
// "20240101-" date dropped); empty for "_chat.txt", "chat" and upload folders
// ("export-" and digits).
std::string nameFromFile(std::string_view pathOrName);

// A path as UTF-8 text.
std::string pathText(const std::filesystem::path& p);

}  // namespace pel::importexport
