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

}  // namespace pel::base
