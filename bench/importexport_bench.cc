// Reading a large chat export: a 1,000,000-line .txt with messages, replies
// on several lines, attachments, deletions and notices. Reports the time of
// one parse and the most heap it held at once beyond what was held before it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <malloc.h>

#include <cstdlib>
#include <new>
#include <string>

#include "internal/importexport/importexport.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void noteAlloc(size_t n) {
  const auto add = static_cast<int64_t>(n);
  const int64_t now = liveBytes.fetch_add(add, std::memory_order_relaxed) + add;
  int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Allocations are counted by their usable size, so the bench can track the
// bytes held at any moment.
void* operator new(size_t n) {
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) noteAlloc(malloc_usable_size(p));
  return p;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // this delete pairs with the malloc of new above
void operator delete(void* p) noexcept {
  if (!p) return;
  if (counting.load(std::memory_order_relaxed)) {
    liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace pel;

const std::string& exportText(size_t lines) {
  static const std::string text = [lines] {
    const char* senders[] = {"Rahim Uddin", "করিম", "Alice", "~\u202FBob", "You"};
    std::string s;
    s.reserve(lines * 60);
    size_t n = 0;
    int day = 1, month = 1, year = 20, minute = 0;
    while (n < lines) {
      char head[48];
      std::snprintf(head, sizeof head, "%02d/%02d/%02d, %02d:%02d - ", day, month, year, minute / 60 % 24,
                    minute % 60);
      const size_t k = n % 10;
      s += head;
      if (k == 9) {
        s += "Alice added Bob\n";
      } else {
        s += senders[n % 5];
        s += ": ";
        if (k == 3) {
          s += "IMG-20240305-WA0001.jpg (file attached)\n";
        } else if (k == 5) {
          s += "This message was deleted\n";
        } else if (k == 7) {
          s += "first line of a longer message\nsecond line\nthird line\n";
          n += 2;
        } else {
          s += "Ok, the unit is not cooling since yesterday, please check\n";
        }
      }
      ++n;
      if (++minute % 1440 == 0 && ++day > 28) day = 1, ++month;
      if (month > 12) month = 1, ++year;
    }
    return s;
  }();
  return text;
}

importexport::Location dhaka() { return *importexport::LoadLocation("Asia/Dhaka"); }
const auto kNow = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

void BM_ParseTxtMillionLines(benchmark::State& state) {
  const std::string& text = exportText(1'000'000);
  size_t entries = 0;
  for (auto _ : state) {
    importexport::Notes notes;
    auto r = importexport::ParseTxtNotes(text, dhaka(), "", kNow, false, notes);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    entries = r ? r->size() : 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ParseTxtMillionLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same parse with every allocation counted (slower): peak_MiB is the most
// heap the parse held at once, its result included, beyond what was held
// before it; entries_MiB is the part that the returned entries hold at the end.
void BM_ParseTxtMillionLinesMemory(benchmark::State& state) {
  const std::string& text = exportText(1'000'000);
  const importexport::Location zone = dhaka();
  int64_t peak = 0, held = 0;
  for (auto _ : state) {
    liveBytes.store(0);
    peakBytes.store(0);
    counting.store(true);
    {
      importexport::Notes notes;
      auto r = importexport::ParseTxtNotes(text, zone, "", kNow, false, notes);
      if (!r) state.SkipWithError(r.error().Message().c_str());
      held = liveBytes.load();
      counting.store(false);
    }
    peak = std::max(peak, peakBytes.load());
  }
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["entries_MiB"] = static_cast<double>(held) / (1 << 20);
}
BENCHMARK(BM_ParseTxtMillionLinesMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
