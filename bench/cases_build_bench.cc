// The case index build over the generated archive, whose complaint chats hold
// form posts of about 5 % of all messages (see bench/archive_gen.h): a full
// build, an incremental build of the kept builder after 10 new form posts and
// 100 other messages, the archive-wide read of possible mentions, and a hit of
// the server's kept index. "extraMB" is the peak memory the builds added to the
// process (the kept reading included). The generated archive is copied first,
// so the build's first-run marking of complaint chats never changes the shared
// copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/archive_gen.h"
#include "internal/cases/cases.h"
#include "internal/cases/evidence.h"
#include "internal/web/case_index.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/http/http.h"
#include "internal/web/impl.h"
#include "internal/web/server.h"

namespace {

using namespace pel;

// A private copy of the generated archive of n messages (its complaint chats
// hold about n/20 form posts); null when it can't be made.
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
  return *db;
}

// The process's resident memory and its peak since the last reset, in kB.
int64_t statusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}
// Starts measuring the peak from now; returns the resident memory now.
int64_t startPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKB("VmRSS");
}

// 10 form posts, 100 other messages and 20 photos (two after each form, from
// its sender), as a minute of a busy day brings.
base::Status addMessages(store::DB& db, int64_t round) {
  return db.Write(base::Context(), [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    auto chat = c.QueryText("SELECT chat_id FROM chat_role WHERE role = 'complaints' ORDER BY chat_id LIMIT 1");
    auto raw = c.QueryInt("SELECT MAX(raw_id) FROM raw_event");
    if (!chat || !raw) return base::Fail("no complaint chat");
    auto sender = c.QueryText(
        "SELECT sender_identity_id FROM message WHERE chat_id = ? AND sender_identity_id IS NOT NULL LIMIT 1", *chat);
    if (!sender) return base::Fail("no sender in the complaint chat");
    const int64_t ts = 1'800'000'000'000 + round * 600'000;
    auto put = [&](int i, const char* kind, int64_t at, const std::string& body) {
      return c.Exec(
          "INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, kind, ts_sent, ts_archived, "
          "source, raw_id, body) VALUES(?, ?, 0, ?, ?, ?, ?, 'md_live', ?, ?)",
          *chat, "INC" + std::to_string(round) + "-" + std::to_string(i), *sender, kind, at, at, *raw,
          sqlite::NullIfEmpty(body));
    };
    for (int i = 0; i < 110; ++i) {
      const int64_t at = ts + i * 1000;
      const std::string body = i < 10 ? "SR No: " + std::to_string(7'700'000'000 + round * 10 + i) +
                                            "\nBarcode: 5150201AA" + std::to_string(1000 + i) +
                                            "\nModel: RT-185\nActual problem: Noise\nDetails: fan"
                                      : "ok, noted " + std::to_string(i);
      if (auto r = put(i, "text", at, body); !r) return r;
      if (i >= 10) continue;
      for (int k = 0; k < 2; ++k) {
        if (auto r = put(1000 + 2 * i + k, "image", at + 300 + k, ""); !r) return r;
        if (auto r = c.Exec("INSERT INTO message_media(message_id, mime_type, fetch_status) VALUES(?, 'image/jpeg', "
                            "'pending')",
                            c.LastInsertId());
            !r)
          return r;
      }
    }
    return base::Ok();
  });
}

void BM_IncrementalBuild(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(state.range(0), dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  const int64_t base = startPeak();
  cases::Builder kept;
  size_t cases = 0;
  // The index served until the next one replaces it, as the server's cache
  // holds it while the next build runs.
  std::shared_ptr<const cases::Index> served;
  // The first build reads everything; the second follows the first-run marking.
  for (int i = 0; i < 2; ++i) {
    auto ix = kept.Build(base::Context(), *db);
    if (!ix) {
      state.SkipWithError(ix.error().Message().c_str());
    } else {
      served = *ix;
    }
  }
  int64_t round = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto s = addMessages(*db, round++); !s) state.SkipWithError(s.error().Message().c_str());
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto ix = kept.Build(base::Context(), *db);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!ix || kept.LastFresh()) {
      state.SkipWithError(ix ? "read everything again" : ix.error().Message().c_str());
      break;
    }
    cases = (*ix)->Cases.size();
    served = *ix;
  }
  state.counters["cases"] = static_cast<double>(cases);
  state.counters["extraMB"] = static_cast<double>(statusKB("VmHWM") - base) / 1024.0;
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["medianMs"] = ms[ms.size() / 2];
  }
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_IncrementalBuild)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FullBuild(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(state.range(0), dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  size_t cases = 0;
  const int64_t base = startPeak();
  for (auto _ : state) {
    auto ix = cases::Build(base::Context(), *db);
    if (!ix) {
      state.SkipWithError(ix.error().Message().c_str());
      break;
    }
    cases = (*ix)->Cases.size();
  }
  state.counters["cases"] = static_cast<double>(cases);
  const double extra = static_cast<double>(statusKB("VmHWM") - base) / 1024.0;
  state.counters["extraMB"] = extra;
  // Later repetitions reuse what the first left free in the process, so the
  // first is the one a program's first build pays; every repetition reports it.
  static const double first = extra;
  state.counters["firstMB"] = first;
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_FullBuild)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The archive-wide read of the messages that may name a case's SR or barcode.
void BM_ReadMentions(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(state.range(0), dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  size_t rows = 0;
  if (auto lease = db->Read(base::Context()); !lease) {
    state.SkipWithError(lease.error().Message().c_str());
  } else {
    for (auto _ : state) {
      cases::MentionRows r;
      if (auto s = cases::readMentions(**lease, r); !s) {
        state.SkipWithError(s.error().Message().c_str());
        break;
      }
      rows = r.size();
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ReadMentions)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

using route = void (*)(web::Server::Impl&, web::Response&, const web::Request&);

// The size of the server's answer to a GET of target; a failed answer skips
// the benchmark with its body.
size_t answer(benchmark::State& state, web::Server& srv, const std::string& target, route r) {
  web::Request req = web::NewRequest("GET", target);
  web::Response w;
  r(srv.impl(), w, req);
  w.CollectStream();
  if (w.status != 200) state.SkipWithError(w.body.c_str());
  return w.body.size();
}

// The server over a private copy of the generated archive of n messages;
// null (the benchmark skipped) when it can't be made.
std::shared_ptr<store::DB> serve(benchmark::State& state, web::Server& srv, std::filesystem::path& dir) {
  auto db = archiveWithForms(state.range(0), dir);
  if (!db) {
    state.SkipWithError("no archive");
    return nullptr;
  }
  srv.DB = db;
  return db;
}

// The complaint screens over the index of the generated archive, as the server
// answers them: each target's first answer after a new index (its figures made
// afresh), the later ones (a page or sort of figures already made), and the
// answer's size; then a saved decision followed by the next list and summary
// (the save included).
void BM_CaseScreens(benchmark::State& state) {
  std::filesystem::path dir;
  web::Server srv;
  auto db = serve(state, srv, dir);
  if (!db) return;
  const auto t0 = std::chrono::steady_clock::now();
  auto first = srv.impl().cases.get(base::Context());
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  state.counters["coldBuildMs"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  state.counters["rssAfterBuildMB"] = static_cast<double>(statusKB("VmRSS")) / 1024.0;
  (void)srv.impl().cases.get(base::Context());  // after the first-run marking
  auto ms = [](auto t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  auto get = [&](const std::string& target, route r) { return answer(state, srv, target, r); };
  struct target {
    const char* name;
    std::string first;               // the first page of a filter
    std::vector<std::string> later;  // other pages and sorts of it
  };
  const std::vector<target> targets = {
      {"list", "/api/cases", {"/api/cases?page=2", "/api/cases?page=50&sort=oldest"}},
      {"service",
       "/api/cases?page=7&sort=service",
       {"/api/cases?page=8&sort=service", "/api/cases?page=900&sort=service"}},
      {"unsureNoise", "/api/cases?check=unsure&q=noise", {"/api/cases?check=unsure&q=noise&page=2"}},
  };
  for (auto _ : state) {
    for (const auto& t : targets) {
      srv.impl().cases.forget();
      (void)srv.impl().cases.get(base::Context());  // a fresh index, so the figures are made again
      auto a = std::chrono::steady_clock::now();
      const size_t bytes = get(t.first, web::apiCases);
      state.counters[std::string(t.name) + "FirstMs"] = ms(a);
      state.counters[std::string(t.name) + "Bytes"] = static_cast<double>(bytes);
      std::vector<double> later;
      for (int round = 0; round < 10; ++round) {
        for (const auto& l : t.later) {
          a = std::chrono::steady_clock::now();
          get(l, web::apiCases);
          later.push_back(ms(a));
        }
      }
      std::sort(later.begin(), later.end());
      state.counters[std::string(t.name) + "LaterP50Ms"] = later[later.size() / 2];
      state.counters[std::string(t.name) + "LaterMaxMs"] = later.back();
    }
    auto a = std::chrono::steady_clock::now();
    get("/api/cases/summary", web::apiCaseSummary);
    state.counters["summaryMs"] = ms(a);
    // A decision, then the next list and summary.
    auto ix = srv.impl().cases.get(base::Context());
    const std::string key = (*ix)->Cases.front()->Key;
    a = std::chrono::steady_clock::now();
    cases::Versions seen;
    if (auto s = cases::SetNote(base::Context(), *db, key, "", "closed", "bench", &seen); !s)
      state.SkipWithError("note");
    srv.impl().cases.decided(seen);  // as the page's save does
    get("/api/cases", web::apiCases);
    get("/api/cases/summary", web::apiCaseSummary);
    state.counters["decisionThenListMs"] = ms(a);
  }
  state.counters["cases"] = static_cast<double>((*srv.impl().cases.get(base::Context()))->Cases.size());
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_CaseScreens)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Decisions of the case page one after another (a QA status, a type chosen
// by hand, a note, an acknowledgement), each saved as the page saves it and
// followed by the next list and summary; then each target's first answer
// after a decision. Percentiles over the decisions, in ms.
void BM_Decisions(benchmark::State& state) {
  std::filesystem::path dir;
  web::Server srv;
  auto db = serve(state, srv, dir);
  if (!db) return;
  for (int i = 0; i < 2; ++i) {  // the second after the first-run marking
    if (auto ix = srv.impl().cases.get(base::Context()); !ix) {
      state.SkipWithError(ix.error().Message().c_str());
      return;
    }
  }
  auto get = [&](const std::string& target, route r) { answer(state, srv, target, r); };
  using clock = std::chrono::steady_clock;
  auto since = [](clock::time_point t) { return std::chrono::duration<double, std::milli>(clock::now() - t).count(); };
  // Each target's first page, then another page of it.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"/api/cases", "/api/cases?page=2"},
      {"/api/cases?page=7&sort=service", "/api/cases?page=8&sort=service"},
      {"/api/cases?check=unsure&q=noise", "/api/cases?check=unsure&q=noise&page=2"}};
  std::map<std::string, std::vector<double>> ms;
  int64_t round = 0;
  // Each decision gets a fresh value, so that every save changes the case.
  auto decide = [&](const cases::Index& ix) {
    const auto& c = *ix.Cases[static_cast<size_t>(round * 7919) % ix.Cases.size()];
    cases::Versions seen;
    base::Status s;
    switch (round % 4) {
      case 0:
        s = cases::SetNote(base::Context(), *db, c.Key, "", round % 8 ? "closed" : "", "", &seen);
        break;
      case 1:
        s = cases::SetNote(base::Context(), *db, c.Key, ix.Types.at(static_cast<size_t>(round) % ix.Types.size()).Name,
                           "", "", &seen);
        break;
      case 2:
        s = cases::SetNote(base::Context(), *db, c.Key, "", "", "bench " + std::to_string(round), &seen);
        break;
      default:
        s = cases::SetChecked(base::Context(), *db, c.Key, cases::CheckSig(c), false, &seen);
        break;
    }
    ++round;
    if (!s) state.SkipWithError(s.error().Message().c_str());
    const auto a = clock::now();
    srv.impl().cases.decided(seen);
    return since(a);
  };
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      get("/api/cases", web::apiCases);  // the screen as it stood
      auto ix = srv.impl().cases.get(base::Context());
      auto a = clock::now();
      ms["apply"].push_back(decide(**ix));
      ms["save"].push_back(since(a));
      auto b = clock::now();
      ix = srv.impl().cases.get(base::Context());  // a build when the decision couldn't be applied in place
      ms["index"].push_back(since(b));
      b = clock::now();
      benchmark::DoNotOptimize(cases::statsOf(**ix, cases::checkFuncs(), cases::caseFilter()));
      ms["figures"].push_back(since(b));
      b = clock::now();
      get("/api/cases", web::apiCases);
      ms["list"].push_back(since(b));
      b = clock::now();
      get("/api/cases/summary", web::apiCaseSummary);
      ms["summary"].push_back(since(b));
      ms["decisionThenList"].push_back(since(a) - ms["figures"].back());
    }
    for (size_t t = 0; t < targets.size(); ++t) {
      for (int i = 0; i < 10; ++i) {
        decide(**srv.impl().cases.get(base::Context()));
        auto a = clock::now();
        get(targets[t].first, web::apiCases);
        ms["first" + std::to_string(t)].push_back(since(a));
        a = clock::now();
        get(targets[t].second, web::apiCases);
        ms["later" + std::to_string(t)].push_back(since(a));
      }
    }
  }
  for (auto& [name, list] : ms) {
    std::sort(list.begin(), list.end());
    state.counters[name + "P50"] = list[list.size() / 2];
    state.counters[name + "P99"] = list[std::min(list.size() - 1, list.size() * 99 / 100)];
  }
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Decisions)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CaseIndexHit(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(10'000, dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  web::Server srv;
  srv.DB = db;
  if (!srv.impl().cases.get(base::Context())) state.SkipWithError("build failed");
  for (auto _ : state) benchmark::DoNotOptimize(srv.impl().cases.get(base::Context()));
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_CaseIndexHit)->Unit(benchmark::kMicrosecond);

}  // namespace
