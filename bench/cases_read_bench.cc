// The complaint-form reader and the failure-type classifier over a fixed
// corpus of about 200 forms (English, Bengali, Banglish, two-form posts), a
// 200 KB post, sales dates, unread posts, and loading the types and rules of
// an archive. The case index build reads about 50,000 forms of the generated
// million-message archive with these.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"
#include "internal/store/db.h"

namespace {

using namespace pel;

const cases::Parser& parser() {
  static const cases::Parser p = cases::NewParser(cases::BuiltinFields());
  return p;
}

const cases::Classifier& classifier() {
  static const cases::Classifier c = cases::newClassifier(cases::BuiltinTypes(), cases::DefaultRules());
  return c;
}

// A typical form of ten lines.
std::string english(int i) {
  return "Service centre: Mirpur CSM\nExpert ID: " + std::to_string(4400 + i) +
         "\nSR No: " + std::to_string(24051234567LL + i) + "\nBarcode: 5150201AA" + std::to_string(1000 + i % 9000) +
         "\nModel: RT-185 no_frost\nWithin warranty: yes\nSales date: " + std::to_string(1 + i % 28) +
         "-Jan-2024\nFDD: 12\nActual problem: Noise from back, less cooling\nDetails: fan blade touching the cover\n";
}

std::string bengali(int i) {
  return "সার্ভিস সেন্টার: মিরপুর\nএক্সপার্ট আইডি: ৪৪১১\nএসআর নং: ২৪০৫১২৩" + std::to_string(1000 + i) +
         "\nবারকোড: ৫১৫০২০১AA০০৩৬\nমডেল: আরটি ১৮৫\nওয়ারেন্টি: হ্যাঁ\nবিক্রয়ের তারিখ: ১২/০১/২০২৪\n"
         "সমস্যা: ঠান্ডা হয় না\nবিস্তারিত: গ্যাস কম, বরফ জমে না\n";
}

std::string banglish(int i) {
  return "Csm: Bogura\nSr: " + std::to_string(24061234567LL + i) +
         "\nBarcode: 5150201 aa 0040\nWarranty: ha\nSales date: 12/25/2024\nProblem: thanda hoy na\n"
         "Details: gas kom, pani pore\n";
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> posts = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 50; ++i) {
      v.push_back(english(i));
      v.push_back(bengali(i));
      v.push_back(banglish(i));
      v.push_back(english(i) + "\n" + banglish(i + 100));  // two forms in one post
    }
    return v;
  }();
  return posts;
}

void BM_ParseAllTypicalForm(benchmark::State& state) {
  const std::string post = english(7);
  for (auto _ : state) benchmark::DoNotOptimize(parser().ParseAll(post));
}
BENCHMARK(BM_ParseAllTypicalForm);

void BM_ParseAllCorpus(benchmark::State& state) {
  size_t forms = 0;
  for (auto _ : state) {
    for (const auto& p : corpus()) forms += parser().ParseAll(p).size();
  }
  state.counters["forms/s"] = benchmark::Counter(static_cast<double>(forms), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseAllCorpus)->Unit(benchmark::kMillisecond);

void BM_ParseAll200KB(benchmark::State& state) {
  std::string post;
  for (int i = 0; post.size() + 400 < cases::kMaxPost; ++i) post += english(i) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(parser().ParseAll(post));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * post.size()));
}
BENCHMARK(BM_ParseAll200KB)->Unit(benchmark::kMillisecond);

void BM_ParseSale(benchmark::State& state) {
  const std::vector<std::string> dates = {"12-Jan-2024", "2nd Sept, 2024", "12/25/2024", "05.06.2024", "March 5 2024"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cases::parseSale(dates[i++ % dates.size()]));
}
BENCHMARK(BM_ParseSale);

void BM_ClassifierRead(benchmark::State& state) {
  const std::string problem = "Noise from back, less cooling";
  const std::string details = "fan blade touching the cover, borof jome na, gas kom";
  for (auto _ : state) benchmark::DoNotOptimize(classifier().read(problem, details, ""));
}
BENCHMARK(BM_ClassifierRead);

void BM_ClassifierReadBengali(benchmark::State& state) {
  const std::string problem = "ঠান্ডা হয় না";
  const std::string details = "গ্যাস কম, বরফ জমে না, দরজা ভাঙ্গা";
  for (auto _ : state) benchmark::DoNotOptimize(classifier().read(problem, details, ""));
}
BENCHMARK(BM_ClassifierReadBengali);

void BM_Unread(benchmark::State& state) {
  const std::string post =
      "SR: 24051234567\nModel: RT-185\nplease check the compressor, sr no: 1234567\n"
      "Customer phone: 01712345678\nBarcode sticker: torn\n";
  for (auto _ : state) benchmark::DoNotOptimize(parser().unread(post));
}
BENCHMARK(BM_Unread);

void BM_LoadTypesRulesClassifier(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pel-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    auto db = store::Open(tmpl);
    if (!db) {
      state.SkipWithError(db.error().Message().c_str());
    } else if (auto first = cases::LoadTypes(base::Context(), **db); !first) {
      state.SkipWithError(first.error().Message().c_str());
    } else {
      for (auto _ : state) {
        auto types = cases::LoadTypes(base::Context(), **db);
        const auto rules = cases::LoadRules(base::Context(), **db);
        benchmark::DoNotOptimize(cases::newClassifier(*types, rules));
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_LoadTypesRulesClassifier)->Unit(benchmark::kMicrosecond);

}  // namespace
