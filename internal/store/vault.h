#pragma once
// The content-addressed media vault under <data folder>/vault. Each file is kept
// once, named by the SHA-256 of its bytes: ab/cd/abcd…<ext>, where the extension
// comes from the MIME type it was first stored with. Files being written live in
// vault/tmp as "in-*" until they are complete and synced.
//
// Writers call Put first, outside or inside a Write, and then, inside a Write,
// RegisterObject with what Put returned and, for a message's file, AttachStored.
// Readers never join a stored rel_path to the root themselves: Vault::Abs checks
// the path's shape (and, given it, the hash) so that a damaged or foreign row can
// never reach a file outside the vault.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/db.h"
#include "internal/store/mime.h"  // ExtForMime, part of the vault's face

namespace pel::store {

// The bytes read differ from the SHA-256 the caller declared; nothing was stored.
inline constexpr base::Sentinel kHashMismatch{"vault: hash does not match the declared SHA-256"};
// A stored path that is not exactly the vault's own shape (or not that hash's).
inline constexpr base::Sentinel kBadVaultPath{"not a vault file path"};
// A file being registered is not (or no longer) in the vault; store it again.
inline constexpr base::Sentinel kVaultFileGone{"the file is not in the vault"};

// The file-system steps of Put, in the order they happen.
enum class VaultStep {
  kCreate,   // the temporary file in tmp (path: the tmp folder)
  kWrite,    // one chunk into the temporary file
  kSync,     // the temporary file's data to disk
  kMkdir,    // the two hex folders of the final path (path: the leaf folder)
  kRename,   // temporary file to its final name (path: the final name)
  kSyncDir,  // a folder whose entries changed, or the folder of a file found present
};

// A source of bytes for Put: fills at most n bytes of buf and returns how many;
// 0 means the end.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

// What Put stored.
struct Stored {
  std::string sha256;  // 32 bytes
  int64_t size_bytes = 0;
  std::string rel_path;  // '/' between its parts; empty when nothing was stored
  bool created = false;  // this Put brought the file into the vault; false when it was there already
};

struct Vault {
  std::filesystem::path Root;  // <data folder>/vault

  // Fault seam for tests: called before each file-system step of Put with the
  // path concerned; an error it returns is taken as that step's failure. Set it
  // before the vault is shared between threads. Empty in the program.
  std::function<Status(VaultStep, const std::filesystem::path&)> fault;

  // Stores the bytes of src once, hashing them while copying into tmp, syncing the
  // file and then the folder that receives it, so a caller that records the file
  // afterwards never records one a crash could lose. The same content stored
  // before (under any MIME type) is kept as it is and its path returned.
  // A non-empty `declared` hash that differs (any length other than 32 bytes
  // included) fails with kHashMismatch and stores nothing; `computed`, when given,
  // receives the hash and size of the bytes read in every case that read them
  // all. No failure leaves a file in tmp. Touches only files, so it may run inside
  // or outside a Write. Any thread; concurrent Puts of one content store it once.
  [[nodiscard]] Result<Stored> Put(const ReadFn& src, std::string_view declared, std::string_view mime,
                                   Stored* computed = nullptr) const;
  [[nodiscard]] Result<Stored> Put(std::istream& in, std::string_view declared, std::string_view mime,
                                   Stored* computed = nullptr) const;

  // The absolute path of a stored file from its rel_path (either separator), or
  // kBadVaultPath unless the path is exactly ab/cd/<64 lower-case hex><ext> with
  // matching folders and an extension the vault gives. With a 32-byte sha256 the
  // name must also be that hash. The one way to turn a stored path into a file.
  [[nodiscard]] Result<std::filesystem::path> Abs(std::string_view relPath, std::string_view sha256 = {}) const;

  // Removes a stored file, after the same check as Abs (kBadVaultPath, nothing
  // touched, for any other path). Serialised with Put's look-up and rename, so a
  // Put of the same content either finds the file before or stores it anew
  // after. A file already gone is no error; a link is removed, never followed.
  [[nodiscard]] Status Remove(std::string_view relPath, std::string_view sha256 = {}) const;
};

// Opens the vault at root, creating it and root/tmp (0700) when needed.
[[nodiscard]] Result<std::unique_ptr<Vault>> OpenVault(const std::filesystem::path& root);

// The relative path a file with this hash and MIME type is stored under:
// h[0..2]/h[2..4]/h + extension ('/' separated). The extension is the MIME type's
// when it is one of the vault's 28 known ones, ".bin" for any other, and none for
// an unknown type.
std::string RelPath(std::string_view sha256, std::string_view mime);

// relPath with '\' turned into '/' when it has the vault's exact shape (see
// Vault::Abs), else kBadVaultPath.
[[nodiscard]] Result<std::string> CheckRelPath(std::string_view relPath, std::string_view sha256 = {});

// Records a stored file in media_object (MIME type NULL when empty, both times
// Now); for a hash already there only last_verified_at moves to Now. A hash that
// is not 32 bytes or a path that is not that hash's vault path is refused with
// kBadVaultPath; a file that is not in the vault (a release may have removed it
// after the Put that found it) with kVaultFileGone. Inside a Write only.
[[nodiscard]] Status RegisterObject(Tx& tx, std::string_view sha256, int64_t sizeBytes, std::string_view mime,
                                    std::string_view relPath);

// Attaches a registered file to the message's media row: sha256, fetch_status
// 'stored', the declared WhatsApp hash when the row has none, last_error cleared,
// hash_match recomputed. A different hash already attached is replaced and
// recorded as an ingest conflict "media_sha256". Fails with kNoRows when the
// message has no media row. Inside a Write only.
[[nodiscard]] Status AttachStored(Tx& tx, int64_t messageID, std::string_view sha256, std::string_view declared);

// Sets hash_match of the message's media row: NULL while sha256 or wa_file_sha256
// is NULL, 1 when they are equal, else 0. Inside a Write only.
[[nodiscard]] Status setHashMatch(Tx& tx, int64_t messageID);

// The files an import stores in the vault before the write that records them,
// so that no copy is made under the archive's write lock. Each file is noted
// in a claim file of vault/tmp ("import-*.claim"), which this object holds
// locked for as long as it lives: its files are either recorded by the
// import's write, or removed again. Release removes them after a write that
// failed or never ran; when the process ends first, the next Open of the
// archive (in any process) or the next claim made finds the claim unlocked
// and removes them then. A file is removed only when this claim brought it
// into the vault, no row names its hash and no living claim holds it; all of
// that is looked at under the write lock, like the release of held media, so
// a Put of the same bytes elsewhere either finds the file gone or keeps it.
// Any thread; not inside a Write.
class VaultClaim {
 public:
  [[nodiscard]] static Result<std::unique_ptr<VaultClaim>> Make(DB& db);
  // Release, unless Keep or Release came first.
  ~VaultClaim();
  VaultClaim(const VaultClaim&) = delete;
  VaultClaim& operator=(const VaultClaim&) = delete;

  // Vault::Put, with the file noted in the claim: as the claim's own when
  // this Put brought it in, as held when it was there already. Several
  // threads may put at once.
  [[nodiscard]] Result<Stored> Put(const ReadFn& src, std::string_view declared, std::string_view mime);
  // The write that records the files has committed: the claim goes, every
  // file stays.
  void Keep();
  // The write failed or never ran: the claim's own files that no row names go
  // (in one Write), then the claim. A Write that can't be had leaves the
  // claim for a later Open.
  void Release(const base::Context& ctx = base::Context());

 private:
  VaultClaim(DB& db, std::filesystem::path path, int fd) : db_(db), path_(std::move(path)), fd_(fd) {}
  void close();

  DB& db_;
  std::filesystem::path path_;
  int fd_;         // open and locked while the claim lives; -1 after
  std::mutex mu_;  // guards appends to fd_
};

// Removes the files of claims no living process holds (what a killed import
// left), as Release would, and the claims. Open runs it. Any thread, not
// inside a Write.
void ReleaseAbandonedClaims(DB& db);

struct VaultCheck {
  std::vector<std::string> bad;      // lower-case hex of missing or changed files, in the order read
  int64_t checked = 0;               // media_object rows looked at
  std::vector<std::string> missing;  // those of bad whose file isn't there at all, in the same order
  // Files in the vault that no media_object row names (its temporary folder
  // aside), as their paths under the vault, sorted; and their bytes.
  std::vector<std::string> unnamed;
  int64_t unnamedBytes = 0;
};
// Re-hashes every file of media_object outside any transaction, then stamps
// last_verified_at on the good ones in one Write (which runs even with none). A
// row whose path is not its hash's vault path counts as bad and is not opened.
// Then lists the vault's files that no row names. Fails only when the table
// can't be read, the context ends, or the write fails. Nothing is removed or
// repaired. Any thread, never inside a Write.
[[nodiscard]] Result<VaultCheck> VerifyVault(DB& db, const base::Context& ctx);

}  // namespace pel::store
