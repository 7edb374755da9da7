// The recorded answer of every route: one archive seeded with chats, people,
// messages of every kind, stored files, complaint cases with decisions, units,
// a link and imports; a fixed list of requests sent in order through the whole
// handler (Server::Handler, as the shell builds it); and each answer compared
// with its file under testdata/golden/, named after the request. A route of
// Server::Routes that no request reaches fails the test.
//
// A golden file holds the request, the route it reached, the status, the
// headers that matter (Content-Type, Content-Disposition, Cache-Control,
// Cross-Origin-Resource-Policy, and Location or Allow when set) and the body:
// JSON pretty-printed (with the length of the body as sent), text as it is, a
// zip as its entries, anything else as its length and SHA-256.
//
// To record the answers anew after a deliberate change of one:
//
//   PEL_GOLDEN_WRITE=1 build/debug/internal/web/web_test --gtest_filter='Golden.*'
//
// then read the diff of internal/web/testdata/golden/ before committing it
// (files of requests no longer in the list are removed).
//
// The server gets the shell's fields: a fixed key and address, stand-ins for
// live capture and the desktop, a relink that does nothing and no mounts; the
// case index is the server's own build over the seeded complaint chat. The
// answers are deterministic by a fixed clock, a counting random source, the
// UTC zone and a home folder of the test's own; a request that starts a job
// is followed by Server::waitJobs before the next one. What still depends on
// the machine is replaced by a named placeholder, through the one list of
// masks (Masks below) and nothing else.

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "internal/assets/assets.h"
#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/care/care.h"
#include "internal/cases/testutil.h"
#include "internal/imaging/testutil/pictures.h"
#include "internal/importexport/import_fixtures.h"
#include "internal/iosbackup/testutil/test_backup.h"
#include "internal/web/cases_testutil.h"
#include "internal/web/downloads.h"
#include "internal/web/http/router.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"

// The chat copies' font, embedded from the pages' packages.
extern const std::string_view copy_font_page_font;

namespace pel::web::testutil {
namespace {

namespace fs = std::filesystem;

const fs::path kGoldenDir = fs::path(PEL_TESTDATA) / "golden";

// ---- The stand-ins the shell's fields get ----

class StillDesktop final : public Desktop {
 public:
  base::Result<bool> Autostart() override { return autostart; }
  base::Status OpenStartupSettings() override { return {}; }
  base::Status SetAutostart(bool on) override {
    autostart = on;
    return {};
  }
  bool StartedByWindows() override { return false; }
  bool Supported() override { return true; }
  base::Status OpenFolder(std::string_view) override { return {}; }
  base::Result<std::string> PickFolder(const base::Context&) override { return std::string("/media/you/STICK"); }
  std::vector<BackupPlace> BackupPlaces(const fs::path&) override {
    return {{"drive", "USB drive STICK", "/media/you/STICK/Pellistan backups"}};
  }
  bool autostart = false;
};

// The random source as a counter from 1: identity ids and the like come out
// the same on every run.
struct Counted {
  std::atomic<uint64_t> next{1};
  std::string operator()(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(next.fetch_add(1) * 37 % 251);
    return out;
  }
};

// ---- One request and its recorded answer ----

struct Call {
  std::string name;  // the golden file's name, without .txt
  Request req;
  std::function<void()> after;  // run once the answer is in (waits for jobs)
  std::string body;             // the JSON body sent, for the record
};

Call form(std::string name, std::string target, const std::vector<FormPart>& parts) {
  Request r = Own("POST", target, FormBody(parts));
  r.headers.erase("Content-Type");
  r.headers.emplace("Content-Type", kFormType);
  return {std::move(name), std::move(r), {}};
}

// One row of the list: "GET /target" or "POST /target" with its JSON body.
struct Row {
  std::string name, call, body = "";
  bool waits = false;  // it starts a job: the next request comes once the job ended
};

Call CallOf(const Row& r) {
  size_t sp = r.call.find(' ');
  return {r.name, Own(r.call.substr(0, sp), r.call.substr(sp + 1), r.body), {}, r.body};
}

bool isText(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("application/json") || type.starts_with("image/svg");
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The masks, the one list of what an answer may hold that depends on the
// machine or the run rather than on the archive and the requests:
//  - texts: the archive's data folder and the test's own temporary folder
//    (fresh folders each run), replaced wherever they stand;
//  - JSON values: the disk's free and total bytes and its tone, which
//    follows the free bytes (the machine's disk);
//  - bodies made by the build: a file of the pages' bundle (ui/dist, built
//    apart from this code) is recorded by its name, the chat copies' font
//    (from the pages' packages) as <bundle> font, the licence notices (made
//    from the libraries linked) as <notices>;
//  - a zip is recorded by its entries, not its bytes, since the entries'
//    times follow the clock of the files' writes.
struct Masks {
  std::vector<std::pair<std::string, std::string>> texts;  // text, placeholder
  std::vector<std::pair<std::string, std::string>> values = {
      {"/disk/free", "<disk free>"}, {"/disk/total", "<disk size>"}, {"/disk/tone", "<disk tone>"}};

  std::string text(std::string s) const {
    for (const auto& [from, to] : texts) s = replaceAll(std::move(s), from, to);
    return s;
  }
  // JSON masked: pretty-printed, and the length of the text as sent with
  // the masks in place (so that a change of its spacing or escapes shows).
  struct JSON {
    std::string pretty;
    size_t length = 0;
  };
  std::optional<JSON> json(const std::string& raw) const {
    std::string masked = text(raw);
    auto j = base::OrderedJson::parse(masked, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    size_t length = masked.size();
    for (const auto& [path, placeholder] : values) {
      base::OrderedJson::json_pointer p(path);
      if (!j.contains(p)) continue;
      length = length - j[p].dump().size() + base::OrderedJson(placeholder).dump().size();
      j[p] = placeholder;
    }
    return JSON{j.dump(2, ' ', false) + "\n", length};
  }
};

bool textName(std::string_view name) {
  for (std::string_view ext : {".json", ".txt", ".csv", ".html", ".md"})
    if (name.ends_with(ext)) return true;
  return false;
}

// The entries of a zip: name and size, and the content of a small text entry
// (masked) or the SHA-256 of any other.
std::string zipEntries(const std::string& bytes, const Masks& masks) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!z) {
    if (src) zip_source_free(src);
    return "not a zip\n";
  }
  std::string out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    std::string data(st.size, '\0');
    if (zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
      auto n = zip_fread(zf, data.data(), data.size());
      data.resize(n < 0 ? 0 : static_cast<size_t>(n));
      zip_fclose(zf);
    }
    std::string name = st.name;
    out += "entry " + masks.text(name) + ", ";
    if (data == copy_font_page_font) {
      out += "<bundle> font\n";
    } else if (textName(name) && data.size() <= 64 * 1024 && base::ValidUTF8(data)) {
      auto j = name.ends_with(".json") ? masks.json(data) : std::nullopt;
      std::string shown = j ? j->pretty : masks.text(data);
      out += std::to_string(j ? j->length : shown.size()) + " bytes:\n" + shown;
      if (!shown.empty() && shown.back() != '\n') out += "\n(no final line feed)\n";
    } else {
      out += std::to_string(data.size()) + " bytes, sha256 " + base::Sha256Hex(data) + "\n";
    }
  }
  zip_close(z);
  return out;
}

// What a body made by the build rather than by this code is: a file of the
// pages' bundle or the licence notices; nullopt for any other body.
std::optional<std::string> buildMade(const std::string& path, const std::string& body) {
  for (std::string name : {path.substr(1), std::string("index.html")}) {
    if (const assets::File* f = assets::Find(name.empty() ? "index.html" : name); f && body == f->data)
      return "<bundle> " + (name.empty() ? "index.html" : name);
  }
  if (body == Notices()) return "<notices>";
  return std::nullopt;
}

// The answer as the golden file holds it.
std::string Record(const Call& c, const std::string& route, Response& w, const Masks& masks) {
  auto mask = [&](std::string s) { return masks.text(std::move(s)); };
  if (w.stream) w.CollectStream();
  std::string body = w.body;
  if (w.file) {
    std::ifstream in(w.file->path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(w.file->offset));
    body.assign(w.file->length, '\0');
    in.read(body.data(), static_cast<std::streamsize>(w.file->length));
    body.resize(static_cast<size_t>(in.gcount()));
  }
  std::string out = c.req.method + " " + c.req.path + (c.req.rawQuery.empty() ? "" : "?" + c.req.rawQuery) + "\n";
  if (c.req.Header("Content-Type").starts_with("application/json") && !c.body.empty())
    out += "sent: " + mask(c.body) + "\n";
  out += "route: " + (route.empty() ? "(none reached)" : route) + "\n";
  out += "status: " + std::to_string(w.status) + "\n";
  for (const char* h :
       {"Content-Type", "Content-Disposition", "Cache-Control", "Cross-Origin-Resource-Policy", "Location", "Allow"}) {
    if (std::string v = w.Header(h); !v.empty()) out += std::string(h) + ": " + mask(v) + "\n";
  }
  std::string type = w.Header("Content-Type");
  if (auto made = buildMade(c.req.path, body)) {
    out += "body: " + *made + "\n";
    return out;
  }
  if (type.starts_with("application/zip")) {
    out += "body: zip\n" + zipEntries(body, masks);
    return out;
  }
  if (type.starts_with("application/json")) {
    if (auto j = masks.json(body)) {
      out += "body: json, " + std::to_string(j->length) + " bytes\n" + j->pretty;
      return out;
    }
  }
  if ((type.empty() || isText(type)) && base::ValidUTF8(body) && body.size() <= 64 * 1024) {
    std::string masked = mask(body);
    out += "body: text, " + std::to_string(masked.size()) + " bytes\n" + masked;
    if (!masked.empty() && masked.back() != '\n') out += "\n(no final line feed)\n";
    return out;
  }
  out += "body: " + std::to_string(body.size()) + " bytes, sha256 " + base::Sha256Hex(body) + "\n";
  return out;
}

// ---- The archive and the server ----

inline constexpr int64_t kNow = 1'735'000'000'000;  // 24 Dec 2024, 00:26:40 UTC
inline constexpr int64_t kT0 = 1'733'000'000'000;   // 30 Nov 2024, 20:53:20 UTC
inline constexpr int64_t kMin = 60'000;
inline constexpr int64_t kDay = 86'400'000;

struct Golden : ::testing::Test {
  cases::testutil::ScopedTZ tz{"UTC"};
  base::ScopedClock clock{[] { return kNow; }};
  Counted counted;
  base::ScopedRandom random{[this](size_t n) { return counted(n); }};
  store::testutil::TempDir work;
  ScopedHome home{work.path() / "home"};
  Fixture f;
  Built b;
  std::shared_ptr<FakeLive> live = std::make_shared<FakeLive>();
  std::shared_ptr<StillDesktop> desk = std::make_shared<StillDesktop>();
  std::map<std::string, std::string> sha;  // file key → hex hash
  std::string backupDir, plainBackup, lockedBackup;

  void SetUp() override {
    live->status.State = listener::State::Connected;
    live->status.Account = "8801700000000";
    live->status.PushName = "Me";
    live->status.ConnectedSince = kNow - kDay;
    live->status.LastEvent = kNow - kMin;
    live->status.LastPhoneSeen = kNow - 2 * kMin;
    live->status.Messages = 40;
    live->status.DiskFree = 50'000'000'000;
    live->status.DiskTotal = 100'000'000'000;
    f.srv.LiveLink = live;
    f.srv.Desktop = desk;
    f.srv.Addr = "127.0.0.1:8765";
    f.srv.Relink = [](const base::Context&) {};
    f.srv.MountTable = [] { return std::vector<care::Mount>{}; };
    f.handler = f.srv.Handler();
    backupDir = (work.path() / "backups").string();
    fs::create_directories(backupDir);
    // Two iPhone backups where the program looks for them, one with a password.
    fs::path phones = work.path() / "home" / ".local" / "share" / "MobileSync" / "Backup";
    iosbackup::testutil::BackupSpec plain, locked;
    locked.udid = "00008030-0000000000000002";
    locked.date = 1709000000;
    locked.password = "secret";
    ASSERT_TRUE(iosbackup::testutil::MakeBackup(phones / plain.udid, plain));
    ASSERT_TRUE(iosbackup::testutil::MakeBackup(phones / locked.udid, locked));
    plainBackup = (phones / plain.udid).string();
    lockedBackup = (phones / locked.udid).string();
    Seed();
  }

  void Sql(const std::string& sql) {
    ASSERT_TRUE(f.srv.DB->Write(base::Context(), [&](store::Tx& tx) { return tx.Conn().ExecScript(sql); }));
  }

  void Seed() {
    using imaging::testutil::Encode;
    using imaging::testutil::Solid;
    Table t;
    t.objects = {
        {"jpg", Encode(Solid(16, 12, {200, 40, 40}), ".jpg"), "image/jpeg"},
        {"png", Encode(Solid(8, 8, {10, 120, 10}), ".png"), "image/png"},
        {"label", imaging::testutil::LabelPicture(ZXing::BarcodeFormat::Code128, "5150201AA0036", ".jpg"),
         "image/jpeg"},
        {"pdf", "%PDF-1.4 service report", "application/pdf"},
        {"mp4", "video bytes", "video/mp4"},
        {"ogg", "voice bytes", "audio/ogg"},
    };
    t.people = {{"karim", "8801711000001", "Karim"},
                {"rahim", "8801711000002", "Rahim"},
                {"rina", "", "Rina", "push_name", "201234567890123"},
                {"ann", "", "Ann"}};
    t.chats = {{"g@g.us", "Complaints"},
               {"g1@g.us", "Service team"},
               {"8801711000001@s.whatsapp.net", "", "individual"},
               {"g2@g.us", "Shop", "group", "latest"},
               {"t@g.us", "Test reports"}};
    auto photo = [](std::string mime = "image/jpeg") {
      return store::Media{.MediaType = "image", .Mime = std::move(mime), .FetchStatus = "stored"};
    };
    t.msgs = {
        // The complaint chat: forms, a repeat on one barcode, a photo beside a form.
        Msg("c1", "g@g.us", "karim", kT0, Form("1111111", "noise", "Barcode: 5150201AA0036\nExpert: 7")),
        Msg("c2", "g@g.us", "karim", kT0 + 2 * kDay, Form("2222222", "water leak", "Barcode: 5150201AA0036")),
        Msg("c3", "g@g.us", "rahim", kT0 + 3 * kDay, Form("3333333", "door", "Barcode: 0150201AA0036")),
        Msg("c4", "g@g.us", "rahim", kT0 + 4 * kDay, "SR: 4444444\nProblem: noise"),
        Msg("cp", "g@g.us", "rahim", kT0 + 5 * kMin).Kind("image").Media(photo()).File("label"),
        Msg("ct", "g@g.us", "karim", kT0 + 6 * kMin, "thanks, the photo is above"),
        // The team chat: text, a reply, a quote, media of every kind.
        Msg("a", "g1@g.us", "karim", kT0 + 1 * kMin, "hello team, unit 7654321ZZ0000 is back"),
        Msg("b", "g1@g.us", "me", kT0 + 2 * kMin, "hi Karim").ReplyTo("a"),
        Msg("q", "g1@g.us", "rahim", kT0 + 3 * kMin, "as you said").Quote("hello team", "8801711000001@s.whatsapp.net"),
        Msg("fw", "g1@g.us", "rina", kT0 + 4 * kMin, "forwarded news").Forwarded(),
        Msg("img", "g1@g.us", "karim", kT0 + 5 * kMin).Kind("image").Caption("the fridge").Media(photo()).File("jpg"),
        Msg("stk", "g1@g.us", "rahim", kT0 + 6 * kMin).Kind("sticker").Media(photo("image/png")).File("png"),
        Msg("vid", "g1@g.us", "karim", kT0 + 7 * kMin)
            .Kind("video")
            .Media(store::Media{.MediaType = "video", .Mime = "video/mp4", .DurationS = 12, .FetchStatus = "stored"})
            .File("mp4"),
        Msg("ptt", "g1@g.us", "me", kT0 + 8 * kMin)
            .Kind("ptt")
            .Media(store::Media{.MediaType = "ptt", .Mime = "audio/ogg", .FetchStatus = "stored"})
            .File("ogg"),
        Msg("doc", "g1@g.us", "rahim", kT0 + 9 * kMin)
            .Kind("document")
            .Caption("service report")
            .Media(store::Media{
                .MediaType = "document", .Mime = "application/pdf", .FileName = "report.pdf", .FetchStatus = "stored"})
            .File("pdf"),
        Msg("gone", "g1@g.us", "karim", kT0 + 10 * kMin)
            .Kind("image")
            .Media(store::Media{.MediaType = "image", .Mime = "image/jpeg", .FetchStatus = "expired"}),
        Msg("loc", "g1@g.us", "rina", kT0 + 11 * kMin, "Dhaka office").Kind("location"),
        Msg("vc", "g1@g.us", "rina", kT0 + 12 * kMin, "Karim").Kind("contact"),
        Msg("poll", "g1@g.us", "karim", kT0 + 13 * kMin, "lunch?").Kind("poll"),
        Msg("del", "g1@g.us", "rahim", kT0 + 14 * kMin, "oops").DeletedMarker(),
        Msg("rev", "g1@g.us", "karim", kT0 + 15 * kMin, "take this back"),
        Msg("edt", "g1@g.us", "karim", kT0 + 16 * kMin, "first wording"),
        Msg("stub", "g1@g.us", "", kT0 + 17 * kMin).Kind("system").Stub(),
        Msg("sys", "g1@g.us", "", kT0 + 18 * kMin, "Karim added Rina").Kind("system"),
        Msg("late", "g1@g.us", "rahim", kT0 + 2 * kDay, "two days on: SR 5555555 closed"),
        Msg("ex", "g1@g.us", "ann", kT0 + 3 * kDay, "from the export").Source("export_txt").Precision("min"),
        // A chat with one person, a chat kept in part, and the test reports.
        Msg("d1", "8801711000001@s.whatsapp.net", "karim", kT0 + 20 * kMin, "can you call me"),
        Msg("d2", "8801711000001@s.whatsapp.net", "me", kT0 + 21 * kMin, "in five minutes"),
        Msg("s1", "g2@g.us", "rahim", kT0 + 22 * kMin, "the shop opens at ten"),
        Msg("t1", "t@g.us", "rina", kT0 + 23 * kMin, "test report: unit 7654321ZZ0000 passed"),
        Msg("t2", "t@g.us", "rina", kT0 + 24 * kMin).Kind("image").Media(photo()).File("jpg"),
    };
    t.links = {{"img", "stk", "album_member"}, {"a", "late", "reply", "inferred", 0.6}};
    t.reactions = {{"a", "rahim", kT0 + 30 * kMin, "👍"}, {"a", "me", kT0 + 31 * kMin, "❤️"}};
    t.edits = {{"edt", "karim", kT0 + 32 * kMin, "second wording"}};
    t.revokes = {{"rev", kT0 + 33 * kMin}};
    ASSERT_TRUE(Build(*f.srv.DB, t, b));
    for (const auto& o : t.objects) sha[o.key] = base::Hex(b.file[o.key].sha256);
    Sql("INSERT OR REPLACE INTO chat_role(chat_id, role, set_at, set_by) VALUES"
        " ('g@g.us', 'complaints', 1, 'you'), ('t@g.us', 'tests', 1, 'you');"
        // Decisions: a note with a status, a photo put on a case by hand,
        // and a decision whose case is gone.
        "INSERT INTO case_note(case_key, failure_type, status, note, updated_at) VALUES"
        " ('sr:1111111', 'Noise', 'closed', 'compressor changed', " +
        std::to_string(kT0 + kDay) +
        "),"
        " ('sr:9999999', 'Door', 'open', 'no such case any more', 1);"
        "INSERT INTO case_media(message_id, case_key, updated_at) VALUES(" +
        std::to_string(b.msg["cp"]) + ", 'sr:1111111', " + std::to_string(kT0 + kDay) +
        ");"
        // Imports as earlier runs left them.
        "INSERT INTO import_run(kind, path, started_at, finished_at, stats) VALUES"
        " ('export', '/home/you/Downloads/WhatsApp Chat with Shop.zip', " +
        std::to_string(kT0) + ", " + std::to_string(kT0 + 5000) +
        ", '{\"Entries\":3,\"Inserted\":3,\"MediaStored\":1}'),"
        " ('ios_backup', '/home/you/Backup/00008030-XYZ', " +
        std::to_string(kT0 + kDay) + ", " + std::to_string(kT0 + kDay + 9000) +
        ", '{\"Messages\":5,\"Chats\":2,\"MediaStored\":0}');"
        // What imports left to look at.
        "INSERT INTO gap(chat_id, gap_type, key, evidence, status, opened_at) VALUES"
        " ('g1@g.us', 'date_order_guessed', 'dates', '{\"order\":\"mdy\",\"why\":\"no day above 12\"}', 'open', " +
        std::to_string(kT0) +
        "),"
        " (NULL, 'export_unread', 'z', '{\"count\":1,\"file\":\"chat.txt\",\"lines\":[\"???\"]}', 'open', " +
        std::to_string(kT0) +
        ");"
        // Photo and text pairs the linker wasn't sure of.
        "INSERT INTO link_candidate VALUES(" +
        id("img") + ", " + id("a") +
        ", 'describes', 1, 0.8, "
        "'{\"seconds\":240,\"same_sender\":true,\"others_in_between\":3,\"media_kind\":\"image\"}', 'probable', 1),"
        " (" +
        id("t2") + ", " + id("t1") + ", 'describes', 1, 0.6, '{}', 'probable', 1);");
    f.srv.PrepareKeys(true);
  }

  std::string id(const std::string& key) { return std::to_string(b.msg.count(key) ? b.msg.at(key) : 0); }
  std::string person(const std::string& key) { return b.person.count(key) ? b.person.at(key) : ""; }

  Masks masks() {
    Masks m;
    m.texts = {{f.srv.DB->Dir.string(), "<data>"}, {work.path().string(), "<work>"}};
    return m;
  }

  void waitJobs() { f.srv.impl().jobs.wait(); }

  // The recorded requests, in the order they are sent.
  std::vector<Call> Calls();
};

std::vector<Call> Golden::Calls() {
  const std::string G1 = "g1@g.us", DM = "8801711000001@s.whatsapp.net";
  std::vector<Call> c;
  auto wait = [this](Call call) {
    call.after = [this] { waitJobs(); };
    return call;
  };
  auto add = [&c, &wait](const std::vector<Row>& rows) {
    for (const auto& r : rows) c.push_back(r.waits ? wait(CallOf(r)) : CallOf(r));
  };
  {
    // The gate: a request without the key, with another key, or a change
    // from another origin reaches no route.
    Request r = NewRequest("GET", "/api/chats");
    r.headers.emplace("Host", "127.0.0.1:8765");
    c.push_back({"gate-no-key", std::move(r), {}});
    Call wrongKey = CallOf({"gate-wrong-key", "GET /api/chats"});
    wrongKey.req.headers.erase("X-Pellistan-Key");
    wrongKey.req.headers.emplace("X-Pellistan-Key", std::string(48, 'f'));
    c.push_back(std::move(wrongKey));
    Call foreign = CallOf({"gate-other-origin", "POST /api/chat/pin", R"({"id":"g1@g.us","on":true})"});
    foreign.req.headers.erase("Origin");
    foreign.req.headers.emplace("Origin", "http://127.0.0.1:9999");
    c.push_back(std::move(foreign));
  }
  add({
      {"api-unknown", "GET /api/nothing-here"},
      {"api-unknown-root", "GET /api/"},
      {"api-wrong-method", "POST /api/chats", "{}"},
  });

  // ---- Status, home, the link ----
  add({
      {"status", "GET /api/status"},
      {"home", "GET /api/home"},
      {"link", "GET /api/link"},
      {"link-bad-action", "POST /api/link", R"({"action":"dance"})"},
      {"link-new-code", "POST /api/link", R"({"action":"new-code"})"},
      {"link-phone-ask", "POST /api/link", R"({"action":"phone-ask","mode":"any"})"},
      {"link-phone-code", "POST /api/link", R"({"action":"phone-code","phone":"8801700000000"})"},
      {"link-relink", "POST /api/link", R"({"action":"relink"})"},
      {"link-after-actions", "GET /api/link"},
  });

  // ---- Chats ----
  add({
      {"chats", "GET /api/chats"},
      {"chat-group", "GET /api/chat?id=" + G1},
      {"chat-direct", "GET /api/chat?id=" + DM},
      {"chat-unknown", "GET /api/chat?id=nobody@g.us"},
      {"chat-no-id", "GET /api/chat"},
      {"messages", "GET /api/chat/messages?id=" + G1},
      {"messages-limit", "GET /api/chat/messages?id=" + G1 + "&limit=5"},
      {"messages-before", "GET /api/chat/messages?id=" + G1 + "&before=" + id("poll") + "&limit=4"},
      {"messages-after", "GET /api/chat/messages?id=" + G1 + "&after=" + id("poll") + "&limit=4"},
      {"messages-around", "GET /api/chat/messages?id=" + G1 + "&around=" + id("doc") + "&limit=4"},
      {"messages-at", "GET /api/chat/messages?id=" + G1 + "&at=" + std::to_string(kT0 + 2 * kDay)},
      {"messages-who", "GET /api/chat/messages?id=" + G1 + "&who=" + person("karim")},
      {"messages-only-media", "GET /api/chat/messages?id=" + G1 + "&only=media"},
      {"messages-q", "GET /api/chat/messages?id=" + G1 + "&q=team"},
      {"messages-unknown-chat", "GET /api/chat/messages?id=nobody@g.us"},
      {"messages-bad-limit", "GET /api/chat/messages?id=" + G1 + "&limit=abc"},
      {"find", "GET /api/chat/find?id=" + G1 + "&q=wording"},
      {"find-kinds", "GET /api/chat/find?id=" + G1 + "&kinds=photo,voice"},
      {"find-none", "GET /api/chat/find?id=" + G1 + "&q=zzzz"},
      {"find-no-chat", "GET /api/chat/find?q=hello"},
      {"message", "GET /api/message?id=" + id("a")},
      {"message-edited", "GET /api/message?id=" + id("edt")},
      {"message-revoked", "GET /api/message?id=" + id("rev")},
      {"message-unknown", "GET /api/message?id=999999"},
      {"message-bad-id", "GET /api/message?id=abc"},
      {"thread", "GET /api/thread?id=" + id("b")},
      {"thread-unknown", "GET /api/thread?id=999999"},
  });

  // ---- Chat actions ----
  add({
      {"chat-keep", "POST /api/chat/keep", R"({"id":"g2@g.us","mode":"full"})"},
      {"chat-keep-bad", "POST /api/chat/keep", R"({"id":"g2@g.us","mode":"forever"})"},
      {"chat-pin", "POST /api/chat/pin", R"({"id":")" + G1 + R"(","on":true})"},
      {"chat-pin-bad", "POST /api/chat/pin", R"({"on":true})"},
      {"chat-role", "POST /api/chat/role", R"({"id":"g2@g.us","role":"ignore","notice":""})"},
      {"chat-role-seen", "POST /api/chat/role", R"({"id":"","role":"","notice":"seen"})"},
      {"chat-role-bad", "POST /api/chat/role", "not json"},
      {"chats-after-actions", "GET /api/chats"},
      {"chat-history", "POST /api/chat/history", R"({"id":")" + G1 + R"("})"},
      {"chat-history-bad", "POST /api/chat/history", R"({"id":""})"},
  });

  // ---- People ----
  add({
      {"people", "GET /api/people"},
      {"person", "GET /api/person?id=" + person("karim")},
      {"person-lid", "GET /api/person?id=" + person("rina")},
      {"person-unknown", "GET /api/person?id=nobody"},
      {"person-track", "POST /api/person/track", R"({"id":")" + person("rahim") + R"("})"},
      {"person-track-bad", "POST /api/person/track", R"({"id":""})"},
      {"person-after-track", "GET /api/person?id=" + person("rahim")},
      {"people-after-track", "GET /api/people"},
  });

  // ---- Search and suggestions ----
  add({
      {"search", "GET /api/search?q=unit"},
      {"search-empty", "GET /api/search"},
      {"search-sort-old", "GET /api/search?q=unit&sort=old"},
      {"search-page-2", "GET /api/search?q=e&page=2"},
      {"search-people", "GET /api/search?q=e&people=" + person("karim")},
      {"search-chats", "GET /api/search?chats=" + G1 + "&kinds=photo"},
      {"search-days", "GET /api/search?q=e&from=2024-12-01&to=2024-12-03"},
      {"search-codes", "GET /api/search?codes=1"},
      {"search-code", "GET /api/search?code=7654321ZZ0000"},
      {"search-page-alone", "GET /api/search?q=unit&part=page"},
      {"search-too-many-terms",
       "GET /api/search?q=a+b+c+d+e+f+g+h+i+j+k+l+m+n+o+p+q+r+s+t+u+v+w+x+y+z+aa+bb+cc+dd+ee+ff+gg"},
      {"suggest", "GET /api/suggest?q=ka"},
      {"suggest-empty", "GET /api/suggest"},
      {"suggest-chat", "GET /api/suggest?q=serv"},
  });

  // ---- Media, files, thumbnails, scans ----
  add({
      {"media", "GET /api/media"},
      {"media-all", "GET /api/media?all=1"},
      {"media-before", "GET /api/media?before=" + std::to_string(kT0 + 6 * kMin) + ":" + id("stk")},
      {"media-bad-cursor", "GET /api/media?before=abc"},
      {"media-q", "GET /api/media?q=fridge"},
      {"media-kinds", "GET /api/media?kinds=video"},
      {"media-file-jpeg", "GET /media/" + sha["jpg"]},
      {"media-file-download", "GET /media/" + sha["pdf"] + "?download=1&name=report.pdf"},
      {"media-file-video", "GET /media/" + sha["mp4"]},
      {"media-file-unknown", "GET /media/" + std::string(64, 'd')},
      {"media-file-bad", "GET /media/abc"},
      {"thumb", "GET /thumb/" + sha["jpg"]},
      {"thumb-large", "GET /thumb/" + sha["jpg"] + "?s=640"},
      {"thumb-not-a-picture", "GET /thumb/" + sha["pdf"]},
      {"thumb-unknown", "GET /thumb/" + std::string(64, 'e')},
      {"scan-status", "GET /api/scan/status"},
      {"scan-next", "GET /api/scan/next"},
  });
  c.push_back(form("scan-frame", "/api/scan/frame?sha=" + sha["mp4"] + "&t=4200",
                   {{"frame", imaging::testutil::LabelPicture(ZXing::BarcodeFormat::Code128, "7654321XY0001", ".jpg"),
                     "blob", "image/jpeg"}}));
  c.push_back(form("scan-frame-not-a-picture", "/api/scan/frame?sha=" + sha["mp4"] + "&t=1",
                   {{"frame", "hello", "blob", "image/jpeg"}}));
  c.push_back(form("scan-frame-bad-sha", "/api/scan/frame?sha=abc", {{"frame", "x", "blob", "image/jpeg"}}));
  add({
      {"scan-done", "POST /api/scan/done", R"({"sha":")" + sha["mp4"] + R"(","frames":3,"state":"found"})"},
      {"scan-done-bad", "POST /api/scan/done", R"({"sha":"abc","frames":1,"state":"none"})"},
      {"scan-status-after", "GET /api/scan/status"},
      {"scan-next-after", "GET /api/scan/next"},
  });

  // ---- Units ----
  add({
      {"units", "GET /api/units"},
      {"units-q", "GET /api/units?q=7654"},
      {"units-kind", "GET /api/units?kind=sr"},
      {"units-chat", "GET /api/units?chat=" + G1},
      {"units-paged", "GET /api/units?limit=2&offset=1"},
      {"unit", "GET /api/unit?value=5150201AA0036"},
      {"unit-sr", "GET /api/unit?value=1111111"},
      {"unit-unknown", "GET /api/unit?value=0000000"},
      {"unit-none", "GET /api/unit"},
  });

  // ---- The photo check ----
  add({
      {"review", "GET /api/review"},
      {"review-answered", "GET /api/review?answered=1"},
      {"review-accept", "POST /api/review",
       R"({"media":)" + id("img") + R"(,"text":)" + id("a") + R"(,"accept":true})"},
      {"review-reject", "POST /api/review",
       R"({"media":)" + id("t2") + R"(,"text":)" + id("t1") + R"(,"accept":false})"},
      {"review-bad", "POST /api/review", R"({"media":0})"},
      {"review-after", "GET /api/review"},
      {"review-answered-after", "GET /api/review?answered=1"},
      {"review-undo", "POST /api/review", R"({"media":)" + id("t2") + R"(,"text":)" + id("t1") + R"(,"undo":true})"},
      {"review-after-undo", "GET /api/review"},
      {"message-after-review", "GET /api/message?id=" + id("img")},
  });

  // ---- Posts ----
  add({
      {"posts-tests", "GET /api/posts?role=tests"},
      {"posts-other", "GET /api/posts?role=other"},
      {"posts-media", "GET /api/posts?role=tests&media=1"},
      {"posts-csv", "GET /api/posts?role=tests&format=csv"},
      {"posts-bad-role", "GET /api/posts?role=dance"},
  });

  // ---- Complaint cases ----
  add({
      {"cases", "GET /api/cases"},
      {"cases-sort", "GET /api/cases?sort=old"},
      {"cases-page-2", "GET /api/cases?page=2"},
      {"cases-barcode", "GET /api/cases?barcode=5150201AA0036"},
      {"cases-q", "GET /api/cases?q=noise"},
      {"cases-status", "GET /api/cases?status=closed"},
      {"cases-check", "GET /api/cases?check=nomedia"},
      {"cases-month", "GET /api/cases?month=2024-12"},
      {"cases-type", "GET /api/cases?type=Noise"},
      {"cases-days", "GET /api/cases?from=2024-12-01&to=2024-12-02"},
      {"cases-repeat-only", "GET /api/cases?repeat=1"},
      {"cases-bad-page", "GET /api/cases?page=abc"},
      {"cases-summary", "GET /api/cases/summary"},
      {"cases-summary-chat", "GET /api/cases/summary?chat=g@g.us"},
      {"cases-repeats", "GET /api/cases/repeats"},
      {"cases-repeats-model", "GET /api/cases/repeats?model=515L"},
      {"cases-repeats-month", "GET /api/cases/repeats?month=2024-11"},
      {"cases-repeat", "GET /api/cases/repeat?barcode=5150201AA0036"},
      {"cases-repeat-unknown", "GET /api/cases/repeat?barcode=0000000000000"},
      {"case", "GET /api/case?key=sr:1111111"},
      {"case-other", "GET /api/case?key=sr:2222222"},
      {"case-unknown", "GET /api/case?key=sr:0000000"},
      {"case-no-key", "GET /api/case"},
      {"cases-unread", "GET /api/cases/unread"},
      {"failure-types", "GET /api/failure-types"},
      {"case-save", "POST /api/case",
       R"({"key":"sr:2222222","type":"Water leak","status":"unit-in-qa","note":"checked the pipe"})"},
      {"case-save-bad", "POST /api/case", R"({"key":""})"},
      {"case-after-save", "GET /api/case?key=sr:2222222"},
      {"case-media-add", "POST /api/case/media", R"({"key":"sr:3333333","action":"add","message":)" + id("cp") + "}"},
      {"case-media-bad", "POST /api/case/media", R"({"key":"sr:3333333","action":"dance","message":1})"},
      {"case-after-media", "GET /api/case?key=sr:3333333"},
      {"cases-review-pair", "POST /api/cases/review", R"({"key":"pair:sr:1111111|sr:2222222","decision":"different"})"},
      {"cases-review-ack", "POST /api/cases/review", R"({"key":"ack:sr:3333333"})"},
      {"cases-review-read", "POST /api/cases/review", R"({"key":"msg:)" + id("c4") + R"("})"},
      {"cases-review-unknown", "POST /api/cases/review", R"({"key":"sr:4444444","decision":"seen"})"},
      {"cases-review-bad", "POST /api/cases/review", "[]"},
      {"cases-unread-after", "GET /api/cases/unread"},
      {"failure-types-save", "POST /api/failure-types",
       R"({"types":[{"id":0,"name":"Humming","words":["noise","hum"],"deny":false},)"
       R"({"id":0,"name":"Door","words":["door"],"deny":false}]})"},
      {"failure-types-bad", "POST /api/failure-types", R"({"types":"Noise"})"},
      {"failure-types-after", "GET /api/failure-types"},
      {"cases-after-decisions", "GET /api/cases"},
      {"cases-summary-after", "GET /api/cases/summary"},
      {"export-cases", "GET /export/cases"},
      {"export-cases-filtered", "GET /export/cases?barcode=5150201AA0036"},
      {"export-cases-status", "GET /export/cases?status=open"},
  });

  // ---- Chat copies ----
  add({
      {"export-zip", "GET /export?chats=" + G1},
      {"export-csv", "GET /export?chats=" + G1 + "&format=csv"},
      {"export-days", "GET /export?chats=" + G1 + "&format=csv&from=2024-12-02&to=2024-12-03"},
      {"export-case", "GET /export?case=sr:1111111&format=csv"},
      {"export-bad", "GET /export?q=a+b+c+d+e+f+g+h+i+j+k+l+m+n+o+p+q+r+s+t+u+v+w+x+y+z+aa+bb+cc+dd+ee+ff+gg"},
  });

  // ---- Archive care: imports, jobs, health, gaps, storage, settings ----
  add({
      {"imports", "GET /api/imports"},
  });
  {
    fs::path zip = work.path() / "WhatsApp Chat with Shop.zip";
    importexport::testing::MakeZip(zip, {{"WhatsApp Chat with Shop.txt",
                                          "05/03/2024, 14:22 - Shop: hello there\n"
                                          "05/03/2024, 14:23 - Ann: the photo comes next\n"}});
    auto bytes = base::ReadFile(zip);
    c.push_back(wait(form("import-export", "/api/imports/export",
                          {{"files", bytes ? *bytes : "", "WhatsApp Chat with Shop.zip", "application/zip"}})));
  }
  c.push_back(form("import-export-nothing", "/api/imports/export", {{"other", "x", "", ""}}));
  add({
      {"import-backup-bad", "POST /api/imports/backup", R"({"dir":"","password":""})"},
      {"import-backup-locked", "POST /api/imports/backup", R"({"dir":")" + lockedBackup + R"(","password":""})"},
      {"import-backup", "POST /api/imports/backup", R"({"dir":")" + plainBackup + R"(","password":""})", true},
      {"import-backup-missing", "POST /api/imports/backup",
       R"({"dir":")" + (work.path() / "no-backup").string() + R"(","password":""})", true},
      {"imports-after", "GET /api/imports"},
      {"chats-after-imports", "GET /api/chats"},
      {"search-after-imports", "GET /api/search?q=hello"},
      {"jobs", "GET /api/jobs"},
      {"job-cancel-ended", "POST /api/jobs/cancel", R"({"id":1})"},
      {"job-cancel-none", "POST /api/jobs/cancel", R"({"id":99})"},
      {"job-cancel-bad", "POST /api/jobs/cancel", R"({"id":0})"},
      {"health", "GET /api/health"},
      {"health-check", "POST /api/health/check", "", true},
      {"health-after-check", "GET /api/health"},
      {"gap-action-seen", "POST /api/gaps/action",
       R"({"chatId":"g1@g.us","kind":"date_order_guessed","action":"seen"})"},
      {"gap-action-seen-all", "POST /api/gaps/action", R"({"chatId":"","kind":"export_unread","action":"seen"})"},
      {"gap-action-not-allowed", "POST /api/gaps/action",
       R"({"chatId":"g1@g.us","kind":"date_order_guessed","action":"join"})"},
      {"gap-action-bad", "POST /api/gaps/action", "[]"},
      {"health-after-gaps", "GET /api/health"},
      {"health-check-again", "POST /api/health/check", "{}", true},
      {"health-after-second-check", "GET /api/health"},
      {"storage", "GET /api/storage"},
      {"storage-fresh", "GET /api/storage?fresh=1"},
      {"storage-hold", "POST /api/storage", R"({"action":"hold","days":14})"},
      {"storage-hold-bad", "POST /api/storage", R"({"action":"hold","days":5})"},
      {"storage-pick", "POST /api/storage", R"({"action":"pick"})"},
      {"storage-open", "POST /api/storage", R"({"action":"open"})"},
      {"storage-copies", "POST /api/storage", R"({"action":"copies","copies":"chosen","chats":[")" + G1 + R"("]})"},
      {"storage-auto", "POST /api/storage", R"({"action":"backup-auto","auto":true})"},
      {"storage-backup", "POST /api/storage", R"({"action":"backup","dir":")" + backupDir + R"(","auto":false})", true},
      {"storage-dismiss", "POST /api/storage", R"({"action":"dismiss-failure"})"},
      {"storage-clear-previews", "POST /api/storage", R"({"action":"clear-previews"})"},
      {"storage-bad", "POST /api/storage", R"({"action":"dance"})"},
      {"storage-after-actions", "GET /api/storage?fresh=1"},
      {"jobs-after", "GET /api/jobs"},
      {"problem-report", "GET /api/problem-report"},
      {"settings", "GET /api/settings"},
      {"settings-autostart", "POST /api/settings", R"({"autostart":true})"},
      {"settings-open-startup", "POST /api/settings", R"({"openStartup":true})"},
      {"settings-bad", "POST /api/settings", "[]"},
      {"settings-after", "GET /api/settings"},
      {"source", "GET /api/source"},
      {"notices", "GET /api/notices"},
      {"source-head", "HEAD /api/source"},
      {"status-after", "GET /api/status"},
      {"home-after", "GET /api/home"},
  });

  // ---- The pages ----
  add({
      {"app-index", "GET /"},
      {"app-index-head", "HEAD /"},
      {"app-index-by-name", "GET /index.html"},
      {"app-route", "GET /chats"},
      {"app-icon", "GET /icon.svg"},
      {"app-missing-asset", "GET /assets/nothing.js"},
  });
  return c;
}

// The route each call reaches: a router of the same patterns behind the same
// gate, whose handlers only note their pattern ("" when the gate refused the
// call or no pattern took it).
std::vector<std::string> RoutesOf(Server& srv, const std::vector<Call>& calls) {
  auto router = std::make_shared<Router>();
  auto hit = std::make_shared<std::string>();
  for (const auto& p : srv.Routes()) router->Handle(p, [hit, p](Response&, const Request&) { *hit = p; });
  HandlerFunc gated = localOnly(srv.locked([router](Response& w, const Request& r) { router->Serve(w, r); }));
  std::vector<std::string> out;
  for (const auto& c : calls) {
    hit->clear();
    // A request of its own, so that the call's body stays unread.
    Request r = NewRequest(c.req.method, c.req.path + (c.req.rawQuery.empty() ? "" : "?" + c.req.rawQuery));
    r.headers = c.req.headers;
    Response w;
    gated(w, r);
    out.push_back(*hit);
  }
  return out;
}

TEST_F(Golden, TheListReachesEveryRoute) {
  auto calls = Calls();
  auto reached = RoutesOf(f.srv, calls);
  std::set<std::string> names, hit(reached.begin(), reached.end());
  for (const auto& c : calls) EXPECT_TRUE(names.insert(c.name).second) << "two calls named " << c.name;
  for (const auto& route : f.srv.Routes()) EXPECT_TRUE(hit.contains(route)) << "no recorded request reaches " << route;
}

TEST_F(Golden, EveryAnswerAsRecorded) {
  const bool write = std::getenv("PEL_GOLDEN_WRITE") && std::string(std::getenv("PEL_GOLDEN_WRITE")) == "1";
  auto calls = Calls();
  auto routes = RoutesOf(f.srv, calls);
  auto masks = this->masks();
  std::set<std::string> files;
  if (write) fs::create_directories(kGoldenDir);
  for (size_t i = 0; i < calls.size(); ++i) {
    auto& c = calls[i];
    SCOPED_TRACE(c.name);
    Response w;
    f.handler(w, c.req);
    std::string got = Record(c, routes[i], w, masks);
    if (c.after) c.after();
    fs::path file = kGoldenDir / (c.name + ".txt");
    files.insert(file.filename().string());
    if (write) {
      std::ofstream(file, std::ios::binary) << got;
      continue;
    }
    auto want = base::ReadFile(file);
    if (!want) {
      ADD_FAILURE() << "no golden file " << file << "; record it with PEL_GOLDEN_WRITE=1";
      continue;
    }
    EXPECT_EQ(got, *want) << "the answer of " << c.name << " differs from " << file;
  }
  // Files of requests no longer in the list.
  for (const auto& e : fs::directory_iterator(kGoldenDir)) {
    if (files.contains(e.path().filename().string())) continue;
    if (write) {
      fs::remove(e.path());
    } else {
      ADD_FAILURE() << "golden file of no request: " << e.path();
    }
  }
}

}  // namespace
}  // namespace pel::web::testutil
