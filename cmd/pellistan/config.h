#pragma once
// The settings file pellistan.json and what follows from it: the data folder and
// the port every other part of the program uses.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pel::cmd {

// This program's version: the version command, the single-instance protocol,
// the archive's version claim and the take-over decision all use it.
inline constexpr std::string_view kVersion = "1.6.0";

inline constexpr int kDefaultPort = 8765;

// The settings. Read from pellistan.json over the defaults; keys match without
// regard to case and keys not listed here are ignored.
struct config {
  std::string DataDir;           // "data_dir": the data folder (archive, vault, logs, keys)
  int Port = kDefaultPort;       // "port": first loopback port to serve on
  std::optional<bool> Backfill;  // "backfill": ask the phone for older history; absent = on
  std::string BridgeDir;         // "bridge_dir": the WhatsApp link's bridge, when not beside the program
  bool PortChosen = false;       // never stored: the port isn't 8765, so only it is tried
};

// The folders that loadConfig looks in and decides from.
struct ConfigPlaces {
  std::filesystem::path home;        // the user's home folder
  std::filesystem::path programDir;  // the folder holding the program; empty when unknown
  std::filesystem::path workDir;     // the current working folder
};

// The places of this process: $HOME (the account's home when unset), the folder
// of /proc/self/exe and the working folder.
ConfigPlaces currentPlaces();

// The settings of this process: loadConfigAt(currentPlaces()). Never fails.
config loadConfig();

// Reads the first readable pellistan.json of home/Pellistan, programDir and
// workDir (a broken one still ends the search), then settles the data folder
// and the port. Never fails: an unusable file is logged and the defaults stand.
config loadConfigAt(const ConfigPlaces& places);

// Fills cfg from the file's content, repairing a data_dir typed with single
// backslashes; when even the repair doesn't decode, logs "<path> can't be read
// (<why>); using the usual folder and port" and leaves cfg as it was.
void parseConfig(std::string_view content, config& cfg, const std::filesystem::path& path);

}  // namespace pel::cmd
