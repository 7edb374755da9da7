#include "internal/importexport/collect.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/importexport/lines.h"
#include "internal/importexport/markdown.h"
#include "internal/importexport/txt.h"

namespace fs = std::filesystem;

namespace pel::importexport {
namespace {

constexpr size_t kHeadLines = 5001;
constexpr size_t kChunk = 64 << 10;

const RE2& titleInName() {
  static const RE2 re(R"re((?i)(?:WhatsApp Chat (?:-|with)|Chat de WhatsApp con)\s+(.+)$)re");
  return re;
}

// The last element of a name, with "/" and "\" both separating elements.
std::string_view lastElement(std::string_view name) {
  const size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

std::string_view withoutExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// A failure about a file of the export: the names go in front of the reason,
// as contexts, so that the reason alone names none of them.
base::Error about(std::string_view context, std::string reason) { return base::Error(std::move(reason)).Wrap(context); }

base::Error tooLarge(std::string_view what, int64_t limit) {
  return base::Error(kTooLarge, fmt::format("{}: {} ({} MiB at most)", kTooLarge.text, what, limit >> 20));
}

// A file of a folder, or a loose file.
class diskReader final : public FileReader {
 public:
  diskReader(fs::path path, std::ifstream in) : path_(std::move(path)), in_(std::move(in)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    in_.read(buf, static_cast<std::streamsize>(n));
    if (in_.bad()) return base::Fail(base::OSError("read", path_, errno ? errno : EIO));
    const auto got = static_cast<size_t>(in_.gcount());
    total_ += static_cast<int64_t>(got);
    if (total_ > kMaxMediaBytes) return base::Fail(tooLarge(pathText(path_), kMaxMediaBytes));
    return got;
  }

 private:
  fs::path path_;
  std::ifstream in_;
  int64_t total_ = 0;
};

Opener diskOpener(fs::path path) {
  return [path = std::move(path)]() -> Result<std::unique_ptr<FileReader>> {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Fail(base::OSError("open", path, errno ? errno : ENOENT));
    return std::make_unique<diskReader>(path, std::move(in));
  };
}

// An open zip archive, closed (without writing) when the last opener or
// reader that uses it is gone. Its files may be open and read on several
// threads at once: every call into the archive holds mu.
struct zipArchive {
  zip_t* z = nullptr;
  std::string path;
  std::mutex mu;
  ~zipArchive() {
    if (z) zip_discard(z);
  }
};

class zipReader final : public FileReader {
 public:
  zipReader(std::shared_ptr<zipArchive> a, zip_file_t* f, std::string name, int64_t declared)
      : a_(std::move(a)), f_(f), name_(std::move(name)), declared_(declared) {}
  ~zipReader() override {
    std::lock_guard lock(a_->mu);
    zip_fclose(f_);
  }
  zipReader(const zipReader&) = delete;
  zipReader& operator=(const zipReader&) = delete;

  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(a_->mu);
    const zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) return base::Fail(about(fmt::format("read {} in {}", name_, a_->path), zip_file_strerror(f_)));
    lock.unlock();
    total_ += got;
    // A damaged or hostile entry may inflate past what it declares; stop it
    // there rather than trust the inflater to.
    if (total_ > declared_) {
      return base::Fail(base::Error(kTooLarge, fmt::format("{}: {} in {} inflates past the {} bytes it declares",
                                                           kTooLarge.text, name_, a_->path, declared_)));
    }
    return static_cast<size_t>(got);
  }

 private:
  std::shared_ptr<zipArchive> a_;
  zip_file_t* f_;
  std::string name_;
  int64_t declared_;
  int64_t total_ = 0;
};

Opener zipOpener(std::shared_ptr<zipArchive> a, zip_uint64_t index, std::string name, int64_t declared) {
  return [a = std::move(a), index, name = std::move(name), declared]() -> Result<std::unique_ptr<FileReader>> {
    if (declared > kMaxMediaBytes) {
      return base::Fail(tooLarge(fmt::format("{} in {}", name, a->path), kMaxMediaBytes));
    }
    std::lock_guard lock(a->mu);
    zip_file_t* f = zip_fopen_index(a->z, index, 0);
    if (!f) return base::Fail(about(fmt::format("open {} in {}", name, a->path), zip_strerror(a->z)));
    return std::make_unique<zipReader>(a, f, name, declared);
  };
}

// An opener for a folder entry that can't be read as a file of the export;
// a message naming it lists the error among the files that failed.
Opener failingOpener(base::Error err) {
  return [err = std::move(err)]() -> Result<std::unique_ptr<FileReader>> { return base::Fail(err); };
}

// Collects the files of one export in the order they are added.
class collector {
 public:
  explicit collector(Bundle& b) : b_(b) {}

  Status add(const std::string& name, Opener open, int64_t sizeHint) {
    const std::string_view last = lastElement(name);
    std::string key = base::ToLower(last);
    const bool md = key.ends_with(".md");
    if (md || key.ends_with(".txt")) {
      auto data = readText(name, open, sizeHint);
      if (!data) return std::unexpected(data.error());
      (md ? mds_ : txts_).push_back(Source{name, std::move(*data)});
    }
    b_.media[key] = std::move(open);
    b_.names[key] = std::string(last);
    return {};
  }

  // A file that is named but can't be opened: never a chat text; opening it
  // as an attachment fails with err.
  void addUnreadable(const std::string& name, base::Error err) {
    const std::string_view last = lastElement(name);
    const std::string key = base::ToLower(last);
    b_.media[key] = failingOpener(std::move(err));
    b_.names[key] = std::string(last);
  }

  // Chooses the chat texts and takes them out of the attachments.
  void choose() {
    b_.txt = pickChat(std::move(txts_), false);
    b_.md = pickChat(std::move(mds_), true);
    for (const auto* s : {&b_.txt, &b_.md}) {
      if (!*s) continue;
      const std::string key = base::ToLower(lastElement((*s)->name));
      b_.media.erase(key);
      b_.names.erase(key);
    }
  }

 private:
  Result<std::string> readText(const std::string& name, const Opener& open, int64_t sizeHint) {
    if (sizeHint > kMaxChatTextBytes) return base::Fail(tooLarge(name, kMaxChatTextBytes));
    auto r = open();
    if (!r) return std::unexpected(r.error());
    std::string data;
    if (sizeHint > 0) data.reserve(static_cast<size_t>(sizeHint));
    for (;;) {
      const size_t at = data.size();
      data.resize(at + kChunk);
      auto got = (*r)->Read(data.data() + at, kChunk);
      if (!got) return std::unexpected(got.error());
      data.resize(at + *got);
      if (*got == 0) break;
      if (static_cast<int64_t>(data.size()) > kMaxChatTextBytes) return base::Fail(tooLarge(name, kMaxChatTextBytes));
    }
    textBytes_ += static_cast<int64_t>(data.size());
    if (textBytes_ > kMaxChatTextsTotal) {
      return base::Fail(tooLarge("the chat texts of " + b_.base + " together", kMaxChatTextsTotal));
    }
    data.shrink_to_fit();
    return data;
  }

  Bundle& b_;
  std::vector<Source> txts_, mds_;
  int64_t textBytes_ = 0;
};

// Whether `target` (a canonical path) lies inside the folder `dir` (canonical).
bool inside(const fs::path& dir, const fs::path& target) {
  const fs::path rel = target.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

Status collectFolder(const fs::path& dir, collector& c) {
  std::error_code ec;
  const fs::path home = fs::canonical(dir, ec);
  if (ec) return base::Fail(about("examine " + pathText(dir), ec.message()));
  struct file {
    std::string name;
    fs::path path;
    std::optional<base::Error> unreadable;  // a link that leads nowhere, or out of the folder
  };
  std::vector<file> files;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(about("list " + pathText(dir), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(about("list " + pathText(dir), ec.message()));
    const fs::path& p = it->path();
    const fs::file_status own = fs::symlink_status(p, ec);
    if (ec) return base::Fail(about("examine " + pathText(p), ec.message()));
    // Only files: subfolders are not entered, and a pipe or device would hang
    // the read or never end.
    if (fs::is_regular_file(own)) {
      files.push_back({pathText(p.filename()), p, std::nullopt});
      continue;
    }
    if (!fs::is_symlink(own)) continue;
    // A link is followed only to a file inside the folder: an export never
    // names a file elsewhere on the computer. One that can't be followed is
    // kept as a file that can't be read, so a message naming it says so.
    const fs::path target = fs::canonical(p, ec);
    if (ec) {
      files.push_back({pathText(p.filename()), p, base::OSError("open", p, ec.value())});
      ec.clear();
      continue;
    }
    const fs::file_status st = fs::status(target, ec);
    if (ec || !fs::is_regular_file(st)) {
      ec.clear();
      continue;
    }
    std::optional<base::Error> outside;
    if (!inside(home, target)) {
      outside = about("open " + pathText(p), "the link leads out of the export folder");
    }
    files.push_back({pathText(p.filename()), p, std::move(outside)});
  }
  if (ec) return base::Fail(about("list " + pathText(dir), ec.message()));
  std::sort(files.begin(), files.end(), [](const file& a, const file& b) { return a.name < b.name; });
  for (auto& f : files) {
    if (f.unreadable) {
      c.addUnreadable(pathText(f.path), std::move(*f.unreadable));
      continue;
    }
    const auto size = fs::file_size(f.path, ec);
    auto r = c.add(pathText(f.path), diskOpener(f.path), ec ? 0 : static_cast<int64_t>(size));
    if (!r) return r;
  }
  return {};
}

Status collectZip(const fs::path& path, collector& c) {
  auto a = std::make_shared<zipArchive>();
  a->path = pathText(path);
  int code = 0;
  a->z = zip_open(a->path.c_str(), ZIP_RDONLY, &code);
  if (!a->z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    const std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Fail(about("open zip " + a->path, msg));
  }
  const zip_int64_t n = zip_get_num_entries(a->z, 0);
  struct entry {
    std::string name;
    zip_uint64_t index;
    int64_t size;
  };
  std::vector<entry> entries;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(a->z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name) {
      return base::Fail(about(fmt::format("read zip {}: entry {}", a->path, i), zip_strerror(a->z)));
    }
    std::string name = st.name;
    const std::string_view last = lastElement(name);
    if (last.empty() || last.starts_with("._")) continue;  // a folder, or a Mac's resource fork
    const int64_t size = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : 0;
    entries.push_back({std::move(name), static_cast<zip_uint64_t>(i), size});
  }
  std::sort(entries.begin(), entries.end(), [](const entry& x, const entry& y) { return x.name < y.name; });
  for (auto& e : entries) {
    auto r = c.add(e.name, zipOpener(a, e.index, e.name, e.size), e.size);
    if (!r) return r;
  }
  return {};
}

bool isDateStamp(std::string_view s) {
  if (s.size() != 8 || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const int m = std::stoi(std::string(s.substr(4, 2)));
  const int d = std::stoi(std::string(s.substr(6, 2)));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= (m == 2 && !leap ? 28 : kDays[m - 1]);
}

}  // namespace

std::string pathText(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

Result<Bundle> collect(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // The caller names the path it gave.
  if (st.type() == fs::file_type::not_found) return base::Fail("there's no such file or folder");
  if (ec) return base::Fail(about("examine " + pathText(path), ec.message()));
  Bundle b;
  b.base = pathText(path);
  collector c(b);
  Status r;
  if (fs::is_directory(st)) {
    r = collectFolder(path, c);
  } else if (base::ToLower(b.base).ends_with(".zip")) {
    r = collectZip(path, c);
  } else {
    const auto size = fs::file_size(path, ec);
    r = c.add(b.base, diskOpener(path), ec ? 0 : static_cast<int64_t>(size));
  }
  if (!r) return std::unexpected(r.error());
  c.choose();
  return b;
}

std::optional<Source> pickChat(std::vector<Source> candidates, bool markdown) {
  struct score {
    size_t heads = 0;
    bool bonus = false;
  };
  std::optional<size_t> choice;
  score best;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Only UTF-16 needs a decoded copy; UTF-8 is read where it lies.
    std::string_view text = candidates[i].data;
    std::string decoded;
    if (text.starts_with("\xEF\xBB\xBF")) {
      text.remove_prefix(3);
    } else if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
      decoded = decodeText(candidates[i].data);
      text = decoded;
    }
    score s;
    for (std::string_view line : splitLines(text, nullptr, kHeadLines)) {
      if (markdown ? isMdHead(line) : isTxtHead(line)) ++s.heads;
    }
    const std::string_view last = lastElement(candidates[i].name);
    s.bonus = base::ToLower(last) == "_chat.txt" || RE2::PartialMatch(withoutExt(last), titleInName());
    const bool sameFooting = (s.heads > 0) == (best.heads > 0);
    if (!choice || (s.heads > 0 && best.heads == 0) || (sameFooting && s.bonus && !best.bonus) ||
        (sameFooting && s.bonus == best.bonus && s.heads > best.heads)) {
      choice = i;
      best = s;
    }
  }
  if (!choice || (markdown && best.heads == 0)) return std::nullopt;
  return std::move(candidates[*choice]);
}

std::string_view decodedText(const std::string& bytes, std::string& converted) {
  const std::string_view b = bytes;
  if (b.starts_with("\xEF\xBB\xBF")) return b.substr(3);
  if (b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")) {
    converted = decodeText(bytes);
    return converted;
  }
  return b;
}

std::string decodeText(std::string bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    bytes.erase(0, 3);  // in place: a chat text may be hundreds of megabytes
    return bytes;
  }
  if (bytes.size() < 2) return bytes;
  bool little;
  if (byte(0) == 0xFF && byte(1) == 0xFE) {
    little = true;
  } else if (byte(0) == 0xFE && byte(1) == 0xFF) {
    little = false;
  } else {
    return bytes;
  }
  const size_t units = (bytes.size() - 2) / 2;  // an odd last byte is dropped
  auto unit = [&](size_t k) -> char32_t {
    const size_t at = 2 + 2 * k;
    return little ? char32_t(byte(at) | (byte(at + 1) << 8)) : char32_t((byte(at) << 8) | byte(at + 1));
  };
  std::string out;
  out.reserve(units * 3 / 2 + 1);
  for (size_t k = 0; k < units; ++k) {
    char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // A lone surrogate is written as U+FFFD by AppendRune.
    base::AppendRune(out, u);
  }
  return out;
}

std::string nameFromFile(std::string_view pathOrName) {
  static const RE2 copyMarks(R"re((?i)(?:\s*\(\d+\)|\s*-\s*copy(?:\s*\(\d+\))?|\s+copy(?:\s*\d+)?)+$)re");
  static const RE2 uploadFolder(R"re(^export-\d+$)re");
  std::string s(withoutExt(lastElement(pathOrName)));
  RE2::Replace(&s, copyMarks, "");
  s = std::string(trimSpace(s));
  re2::StringPiece title;
  if (RE2::PartialMatch(s, titleInName(), &title)) {
    s = std::string(trimSpace(std::string_view(title.data(), title.size())));
  } else if (s.find('-') == 8 && isDateStamp(std::string_view(s).substr(0, 8))) {
    // A leading "yyyymmdd-" date; a name that merely has a hyphen after its
    // eighth byte ("Birthday-party") keeps it.
    s.erase(0, 9);
  }
  std::replace(s.begin(), s.end(), '_', ' ');
  s = std::string(trimSpace(s));
  if (s.empty() || base::AsciiLower(s) == "chat" || RE2::FullMatch(s, uploadFolder)) return {};
  return s;
}

}  // namespace pel::importexport
