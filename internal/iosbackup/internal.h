#pragma once
// The reader's own steps, shared between its files and its tests.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/iosbackup/crypto.h"
#include "internal/iosbackup/iosbackup.h"
#include "internal/iosbackup/plist.h"

namespace pel::iosbackup {

// The steps of opening whose failure a test can force, in order.
enum class OpenStep {
  kCopyCreated,  // the decrypted copy of Manifest.db was created (path: the copy)
  kCopyWritten,  // its bytes were written, before it is closed
  kCopyClosed,   // it was closed, before its header is tested
  kCatalogue,    // the catalogue is about to be opened (path: the file)
  kExtracting,   // ExtractTo's temporary file was created (path: that file)
};
// Test seam: called at each step; an error it returns is taken as that step's
// failure. Empty in the program. Not for concurrent use.
extern std::function<Status(OpenStep, const std::filesystem::path&)> openFault;

// True when the file begins with "SQLite format 3\0"; a shorter file is false.
[[nodiscard]] Result<bool> hasSQLiteHeader(const std::filesystem::path& path);
// Decrypts Manifest.db into a new 0600 file "iosbackup-manifest-*.db" in
// tempDir; the padding is removed only when what remains is a multiple of 512.
[[nodiscard]] Result<std::string> decryptManifest(const std::filesystem::path& path, std::string_view key,
                                                  const std::string& tempDir);
// file://<absolute path> with every byte outside A-Z a-z 0-9 - . / : _ ~
// percent-encoded.
[[nodiscard]] Result<std::string> sqliteFileURI(const std::filesystem::path& path);

// A file's decoded metadata.
struct mbFile {
  std::optional<int64_t> size;
  std::optional<int64_t> protectionClass;
  std::optional<Time> modTime;
  bool hasKey = false;
  uint32_t keyClass = 0;
  std::string wrappedKey;
};
[[nodiscard]] Result<mbFile> parseMBFile(std::string_view bytes);

// The object table of a keyed archive.
struct keyedArchive {
  const Array* objects = nullptr;
  // Follows references at most eight times; none for a dangling one or "$null".
  const Value* resolve(const Value* v) const;
};

// Writes all of data to fd (path names it in errors).
[[nodiscard]] Status writeAll(int fd, const char* data, size_t n, const std::filesystem::path& path);

// At least two characters, hex digits only (either case).
bool isHex(std::string_view s);

}  // namespace pel::iosbackup
