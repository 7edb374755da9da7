#pragma once
// File helpers for the data folder: private permissions (folders 0700, files 0600)
// and writes under a temporary name followed by a rename.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pel::base {

// Creates the folder and its parents, each new one with mode 0700.
Status MakeDirs(const std::filesystem::path& dir);
// Writes data to path+".tmp" (mode 0600), syncs it, renames it over path and syncs
// the folder.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data);
// Reads a whole file.
Result<std::string> ReadFile(const std::filesystem::path& path);
// fsync of a file or folder by path.
Status SyncPath(const std::filesystem::path& path);
// The error text of errno, with the operation and the path in front.
Error OSError(std::string_view op, const std::filesystem::path& path, int err);

// A new file (mode 0600) under a unique name, open for reading and writing,
// closed and removed when it goes unless Release was called.
class TempFile {
 public:
  // Creates dir/<prefix>XXXXXX. Fails "create temporary file in <dir>: cause".
  [[nodiscard]] static Result<TempFile> Create(const std::filesystem::path& dir, std::string_view prefix);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Closes the descriptor now; the file stays until the object goes.
  [[nodiscard]] Status Close();
  // The file was renamed away or handed on: nothing is removed at the end.
  void Release() { path_.clear(); }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace pel::base
