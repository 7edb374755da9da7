// The number reader and the entity extraction over long texts: a form-like
// text in English and Bengali repeated, and a line of labels that all read the
// same words.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/codes/codes.h"
#include "internal/store/text.h"

namespace {

using namespace pel;

std::string repeated(std::string_view unit, size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  return s;
}

const std::string& formText(size_t size) {
  static const std::string s = repeated(
      "SR No: 1234 5678\nBarcode: 1234567AB1234\nModel: RT-25\nPhone: +880 1712-345678\n"
      "এসআর নং: ১২৩৪৫৬৭\nবিক্রয়ের তারিখ: ১২-০৫-২০২৪\nProblem: not cooling *urgent*\n",
      size);
  return s;
}

void BM_ReadSRForm(benchmark::State& state) {
  const std::string& text = formText(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(codes::ReadSR(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSRForm);

void BM_ExtractEntitiesForm(benchmark::State& state) {
  const std::string& text = formText(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(store::ExtractEntities(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractEntitiesForm);

// Every label's words run to the end of the line: the time must still grow
// with the length, not its square.
void BM_ExtractEntitiesLabelLine(benchmark::State& state) {
  const std::string text = repeated("SR 123456 ", static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store::ExtractEntities(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractEntitiesLabelLine)->Range(1 << 12, 1 << 20);

// Labels whose readings overlap in other ways: glued inside one word before a
// number, and in front of one long chain of short numbers behind barcode
// words. Both must grow with the length, not its square.
void BM_ExtractEntitiesGluedLabels(benchmark::State& state) {
  const std::string text = repeated("S.R..", static_cast<size_t>(state.range(0))) + "1234";
  for (auto _ : state) benchmark::DoNotOptimize(store::ExtractEntities(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractEntitiesGluedLabels)->Range(1 << 12, 1 << 20);

void BM_ExtractEntitiesLabelsBeforeAChain(benchmark::State& state) {
  const size_t half = static_cast<size_t>(state.range(0)) / 2;
  const std::string text = repeated("1234567AB1234,SR-5 ", half) + repeated("1 2-", half);
  for (auto _ : state) benchmark::DoNotOptimize(store::ExtractEntities(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractEntitiesLabelsBeforeAChain)->Range(1 << 12, 1 << 20);

void BM_NormText(benchmark::State& state) {
  const std::string& text = formText(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(store::NormText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormText);

}  // namespace
