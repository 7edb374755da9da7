// The memory an import takes to read a large chat export: the process's peak
// resident size from the start of Import until its write begins (the file
// read, decoded, parsed and keyed), against the size of the chat text.
//
//   export_memory [android|iphone] [MB]     a generated export (default 57 MB)
//   export_memory --file <chat.txt>         an export of your own
//
// Also measured apart: the chat text alone read, decoded and parsed.
//
// The export is written to a temporary folder first; the reading is measured
// in a fresh process (this program run again), so that nothing of the
// generating counts. The write itself is not run: the process ends when it
// would begin.
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/export_gen.h"
#include "internal/importexport/collect.h"
#include "internal/importexport/importexport.h"
#include "internal/importexport/internal.h"
#include "internal/importexport/keys.h"
#include "internal/store/db.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double mib(double bytes) { return bytes / (1 << 20); }

// Resident size now, from /proc.
double residentBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double peakResidentBytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024;  // kilobytes on Linux
}

// The chat text alone: read, decoded and parsed, as the import's first
// reading does.
int measureParse(const fs::path& chat) {
  const double before = residentBytes();
  const auto start = Clock::now();
  std::string bytes;
  {
    std::ifstream in(chat, std::ios::binary);
    bytes.resize(fs::file_size(chat));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const double textBytes = static_cast<double>(bytes.size());
  const std::string text = pel::importexport::decodeText(std::move(bytes));
  pel::importexport::Notes notes;
  pel::importexport::TextStore texts;
  auto entries =
      pel::importexport::ParseTxtNotes(text, *pel::importexport::LoadLocation("Asia/Dhaka"), "",
                                       std::chrono::sys_days{std::chrono::year{2030} / 1 / 1}, false, notes, texts);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!entries) {
    std::fprintf(stderr, "parse: %s\n", entries.error().Message().c_str());
    return 1;
  }
  const double peak = peakResidentBytes();
  // A digest of every field of every entry and of their keys, to hold one
  // build's reading to another's.
  uint64_t digest = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) digest = (digest ^ c) * 1099511628211ull;
    digest = (digest ^ 0xFF) * 1099511628211ull;
  };
  for (const pel::importexport::Entry& e : std::as_const(*entries)) {
    mix(std::to_string(e.Seq) + " " + std::to_string(e.Time.time_since_epoch().count()) + " " +
        std::to_string(e.System) + std::to_string(e.Forwarded) + std::to_string(e.LegacyKey));
    for (std::string_view s :
         {e.Precision, e.Sender, e.Body, e.Kind, e.Attachment, e.FileTitle, e.QuoteFrom, e.QuoteText}) {
      mix(s);
    }
  }
  for (const auto* list : {&notes.KeptAsText, &notes.Backwards, &notes.Unread, &notes.Markers}) {
    for (const std::string& l : *list) mix(l);
  }
  mix(notes.DateOrder + notes.DateWhy);
  for (const std::string& k : pel::importexport::syntheticKeys(*entries)) mix(k);
  std::printf(
      "parse: %zu entries in %.2f s; peak %.1f MiB, before %.1f MiB; peak / text %.2f, "
      "(peak - before) / text %.2f; digest %016llx\n",
      entries->size(), seconds, mib(peak), mib(before), peak / textBytes, (peak - before) / textBytes,
      static_cast<unsigned long long>(digest));
  return 0;
}

int measure(const fs::path& chat, const fs::path& data) {
  auto db = pel::store::Open(data);
  if (!db) {
    std::fprintf(stderr, "open archive: %s\n", db.error().Message().c_str());
    return 1;
  }
  const double textBytes = static_cast<double>(fs::file_size(chat));
  const double before = residentBytes();
  const double peakBefore = peakResidentBytes();
  const auto start = Clock::now();
  pel::importexport::Options opts;
  opts.Location = *pel::importexport::LoadLocation("Asia/Dhaka");
  opts.Now = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
  opts.OnProgress = [&](const pel::importexport::Progress& p) {
    if (p.Stage != "writing") return;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double peak = peakResidentBytes();
    std::printf("import: chat text %.1f MiB, %lld entries, read in %.2f s\n", mib(textBytes),
                static_cast<long long>(p.Total), seconds);
    std::printf("resident before reading %.1f MiB (peak so far %.1f MiB); peak while reading %.1f MiB\n", mib(before),
                mib(peakBefore), mib(peak));
    std::printf("peak / text %.2f; (peak - before) / text %.2f\n", peak / textBytes, (peak - before) / textBytes);
    std::fflush(stdout);
    ::_exit(0);  // the write is not part of the reading
  };
  auto r = pel::importexport::Import({}, **db, chat, std::move(opts));
  std::fprintf(stderr, "the import ended before writing: %s\n", r ? "no write" : r.error().Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--parse") == 0) return measureParse(argv[2]);

  std::string tmpl = (fs::temp_directory_path() / "pel-export-memory-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  fs::path chat;
  if (argc == 3 && std::strcmp(argv[1], "--file") == 0) {
    chat = argv[2];
  } else {
    const auto form = argc > 1 && std::strcmp(argv[1], "iphone") == 0 ? pel::bench::ExportForm::iphone
                                                                      : pel::bench::ExportForm::android;
    const size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 57;
    chat = dir / "WhatsApp Chat with Service Group.txt";
    const std::string text = pel::bench::makeExport(form, megabytes * 1'000'000);
    std::ofstream(chat, std::ios::binary) << text;
    std::printf("%s export, %zu MB\n", std::string(pel::bench::formName(form)).c_str(), megabytes);
  }
  std::fflush(stdout);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string data = (dir / "data").string();
  const std::string chatArg = chat.string();
  std::vector<char*> args = {const_cast<char*>(self.c_str()), const_cast<char*>("--measure"),
                             const_cast<char*>(chatArg.c_str()), const_cast<char*>(data.c_str()), nullptr};
  // Each measure in a process of its own.
  int status = 1;
  auto run = [&] {
    pid_t child = 0;
    status = 1;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, args.data(), environ) == 0) ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  if (run()) {
    args = {const_cast<char*>(self.c_str()), const_cast<char*>("--parse"), const_cast<char*>(chatArg.c_str()), nullptr};
    run();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
