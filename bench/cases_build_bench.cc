// The case index build over the generated archive with a complaint chat added
// whose form posts are about 5 % of all messages (English, Bengali and Banglish
// forms, reposts, forms without an SR, two-form posts, bursts) by a dozen
// staff, with their evidence around them (photo sets before or after a form,
// albums, replies, later mentions of the SR, barcodes seen in photos, a few
// media placed by hand), and a hit of the server's kept index. The generated archive is copied first, so the
// build's first-run marking of complaint chats never changes the shared copy.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "bench/archive_gen.h"
#include "internal/cases/cases.h"
#include "internal/cases/evidence.h"
#include "internal/store/people.h"
#include "internal/web/server.h"

namespace {

using namespace pel;

std::string formText(std::mt19937_64& rng, int64_t i) {
  const std::string sr = std::to_string(2405000000LL + i);
  const std::string code = "5150201AA" + std::to_string(1000 + i % 9000);
  switch (rng() % 6) {
    case 0:
      return "এসআর নং: " + sr + "\nবারকোড: " + code + "\nমডেল: আরটি ১৮৫\nসমস্যা: ঠান্ডা হয় না\nবিস্তারিত: গ্যাস কম";
    case 1:
      return "Csm: Bogura\nSr: " + sr + "\nBarcode: " + code + "\nWarranty: ha\nProblem: thanda hoy na\nDetails: pani pore";
    case 2:  // no SR: paired with an SR post of the same unit, or a case of its own
      return "Expert ID: 77\nBarcode: " + code + "\nModel: RT-185\nProblem: noise from back";
    case 3:  // two forms in one post
      return "SR: " + sr + "\nModel: RT-185\nProblem: noise\n\nSR: " + std::to_string(3405000000LL + i) +
             "\nModel: RT-250\nProblem: door broken";
    default:
      return "Service centre: Mirpur\nExpert ID: 77\nSR No: " + sr + "\nBarcode: " + code +
             "\nModel: RT-185\nWithin warranty: yes\nSales date: 12-Jan-2024\nActual problem: Noise, less cooling\n"
             "Details: fan blade touching the cover";
  }
}

// A private copy of the generated archive of n messages with a complaint chat
// of about n/20 form posts; null when it can't be made.
std::shared_ptr<store::DB> archiveWithForms(int64_t n, std::filesystem::path& dir) {
  {
    auto src = bench::OpenOrGenerate(n);
    if (!src) return nullptr;
    const auto from = src->Dir;
    src->Close();
    dir = std::filesystem::temp_directory_path() / ("pel-bench-cases-" + std::to_string(n));
    std::filesystem::remove_all(dir);
    std::filesystem::copy(from, dir, std::filesystem::copy_options::recursive);
  }
  auto db = store::Open(dir);
  if (!db) return nullptr;
  std::mt19937_64 rng(7);
  const int64_t forms = n / 20;
  auto s = (*db)->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    if (auto r = c.ExecScript(
            "INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES('complaints@g.us', 'group', 1, 'bench');"
            "INSERT INTO chat_keep(chat_id, mode, set_at, set_by) VALUES('complaints@g.us', 'full', 1, 'bench');"
            "INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('complaints@g.us', 'complaints', 1, 'bench');"
            "INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) "
            "VALUES('md_live', 'message', 1, X'00', X'00', X'00');");
        !r)
      return r;
    const int64_t raw = c.LastInsertId();
    std::vector<std::string> staff;
    for (int k = 0; k < 12; ++k) {
      auto who = store::ResolveIdentity(tx, "pn", "88017110000" + std::to_string(10 + k), "md_live");
      if (!who) return std::unexpected(who.error());
      staff.push_back(*who);
    }
    // One file stands for every stored photo; a photo whose barcode the scan
    // read has a file of its own.
    auto file = [&](int64_t id) {
      std::string sha(32, '\0');
      for (size_t b = 0; b < 8; ++b) sha[b] = static_cast<char>((id >> (8 * b)) & 0xff);
      return sha;
    };
    if (auto r = c.Exec("INSERT INTO media_object(sha256, size_bytes, mime_type, rel_path, first_stored_at) "
                        "VALUES(?, 100, 'image/jpeg', 'x', 1)",
                        sqlite::Blob{file(0)});
        !r)
      return r;
    int64_t stanza = 0;
    auto add = [&](int64_t at, const std::string& kind, const std::string& who, const std::string& body) -> int64_t {
      auto r = c.Exec("INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id, "
                      "body, sender_identity_id) VALUES('complaints@g.us', ?, 0, ?, ?, ?, 'md_live', ?, ?, ?)",
                      "F" + std::to_string(++stanza), kind, at, at, raw, sqlite::NullIfEmpty(body), who);
      return r ? c.LastInsertId() : 0;
    };
    auto relate = [&](int64_t parent, int64_t child, const char* type) {
      return c.Exec("INSERT OR IGNORE INTO message_relation(parent_id, child_id, rel_type, origin, confidence, "
                    "created_at) VALUES(?, ?, ?, 'explicit', 1, 1)",
                    parent, child, type);
    };
    int64_t ts = 1'700'000'000'000;
    for (int64_t i = 0; i < forms; ++i) {
      ts += (i % 10 < 3) ? 600'000 : 3'600'000 * static_cast<int64_t>(1 + rng() % 5);  // some bursts
      // Every tenth post repeats an earlier one.
      const int64_t k = (i % 10 == 9 && i > 20) ? i - 7 : i;
      const std::string& who = staff[rng() % staff.size()];
      const int64_t post = add(ts, "text", who, formText(rng, k));
      if (post == 0) return base::Fail("add a form post");
      // A set of one to three photos a few minutes after the form, or before it.
      if (rng() % 10 < 7) {
        const int64_t at = ts + (rng() % 5 < 4 ? 1 : -1) * static_cast<int64_t>(60'000 * (1 + rng() % 4));
        const int set = 1 + static_cast<int>(rng() % 3);
        int64_t head = 0;
        for (int m = 0; m < set; ++m) {
          const int64_t id = add(at + m * 5'000, "image", who, "");
          const bool seen = rng() % 20 == 0;
          const std::string sha = seen ? file(id) : file(0);
          if (seen) {
            if (auto r = c.Exec("INSERT INTO media_object(sha256, size_bytes, mime_type, rel_path, first_stored_at) "
                                "VALUES(?, 100, 'image/jpeg', 'x', 1)",
                                sqlite::Blob{sha});
                !r)
              return r;
            if (auto r = c.Exec("INSERT INTO media_code(sha256, value) VALUES(?, ?)", sqlite::Blob{sha},
                                "5150201AA" + std::to_string(1000 + k % 9000));
                !r)
              return r;
          }
          if (auto r = c.Exec("INSERT INTO message_media(message_id, mime_type, sha256, fetch_status) "
                              "VALUES(?, 'image/jpeg', ?, ?)",
                              id, sqlite::Blob{sha}, rng() % 8 == 0 ? "pending" : "stored");
              !r)
            return r;
          if (m == 0) head = id;
          if (m > 0) {
            if (auto r = relate(head, id, "album_member"); !r) return r;
          }
          if (rng() % 200 == 0) {
            if (auto r = c.Exec("INSERT OR REPLACE INTO case_media(message_id, case_key, updated_at) VALUES(?, ?, 1)",
                                id, "not:sr:" + std::to_string(2405000000LL + k));
                !r)
              return r;
          }
        }
      }
      // An answer to the form, and now and then a later word on its SR.
      if (rng() % 5 == 0) {
        const int64_t reply = add(ts + 600'000, "text", staff[rng() % staff.size()], "ok, noted");
        if (auto r = relate(post, reply, "reply"); !r) return r;
      }
      if (rng() % 10 == 0) {
        if (add(ts + 2 * 86'400'000, "text", who, "SR " + std::to_string(2405000000LL + k) + " closed") == 0) {
          return base::Fail("add a later mention");
        }
      }
    }
    return base::Ok();
  });
  if (!s) return nullptr;
  return *db;
}

void BM_FullBuild(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(state.range(0), dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  size_t cases = 0, owned = 0;
  for (auto _ : state) {
    auto ix = cases::Build(base::Context(), *db);
    if (!ix) {
      state.SkipWithError(ix.error().Message().c_str());
      break;
    }
    cases = (*ix)->Cases.size();
    owned = (*ix)->Owner.size();
  }
  state.counters["cases"] = static_cast<double>(cases);
  state.counters["owned"] = static_cast<double>(owned);
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_FullBuild)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The archive-wide read of the messages that may name a case's SR or barcode.
void BM_ReadMentions(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(state.range(0), dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  size_t rows = 0;
  for (auto _ : state) {
    auto r = cases::readMentions(base::Context(), *db);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    rows = r->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ReadMentions)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CaseIndexHit(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(10'000, dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  web::Server srv;
  srv.DB = db;
  if (!srv.caseIndex(base::Context())) state.SkipWithError("build failed");
  for (auto _ : state) benchmark::DoNotOptimize(srv.caseIndex(base::Context()));
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_CaseIndexHit)->Unit(benchmark::kMicrosecond);

}  // namespace
