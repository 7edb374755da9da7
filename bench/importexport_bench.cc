// Reading a large chat export: a 1,000,000-line .txt shaped like a real one.
// Reports the time of one decode and parse and the most heap they held at
// once beyond what was held before them.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "internal/importexport/collect.h"
#include "internal/importexport/importexport.h"
#include "internal/importexport/internal.h"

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

// A chat text shaped like a real Android export of a busy group: the
// encryption notice first, heads in 12-hour time with a narrow no-break space
// before the mark, senders with Latin and Bengali names, phone numbers and
// "~" names, messages of one to five lines in English and Bengali,
// attachments of every kind, omitted media, deleted and edited messages, and
// group notices. Lines are about as long as in real exports (some 70 bytes
// on average, the Bengali ones longer). The same text every run: the choices
// come from a fixed sequence.
const std::string& exportText(size_t lines) {
  static const std::string text = [lines] {
    const char* senders[] = {
        "Rahim Uddin",  "করিম উদ্দিন",        "Alice", "~\u202FBob Service", "+880 1712-345678", "You",
        "সেলিনা আক্তার", "Technician Shafiq", "ফাহিম", "Dipu (Dhaka North)"};
    const char* texts[] = {
        "Ok, the unit is not cooling since yesterday, please check",
        "ফ্রিজ ঠান্ডা হচ্ছে না, দয়া করে দেখুন",
        "SR 1234567 visit done, compressor replaced",
        "Customer not answering the phone",
        "ঠিক আছে ভাই",
        "Thanks 👍",
        "Barcode 1234567AB1234 model RT-25",
        "কাল সকালে যাবো ইনশাআল্লাহ",
        "Please send the warranty card photo",
        "done",
    };
    const char* more[] = {
        "Address: House 12, Road 5, Mirpur",
        "গ্রাহকের নাম: মোঃ আলম",
        "Problem: noise from the back",
        "Phone 01712345678",
        "",
        "বিক্রয়ের তারিখ: ১২-০৫-২০২৪",
    };
    const char* files[] = {
        "IMG-20240305-WA0001.jpg (file attached)",   "VID-20240305-WA0002.mp4 (file attached)",
        "PTT-20240305-WA0003.opus (file attached)",  "<Media omitted>",
        "Invoice May.pdf • 3 pages (file attached)", "STK-20240305-WA0004.webp (file attached)",
    };
    const char* notices[] = {
        "Alice added Bob Service",
        "Rahim Uddin left",
        "You changed the group description",
        "করিম উদ্দিন joined using this group's invite link",
    };
    std::string s;
    s.reserve(lines * 60);
    s += "05/03/2024, 9:58\u202Fam - Messages and calls are end-to-end encrypted. No one outside of this chat, "
         "not even WhatsApp, can read or listen to them. Tap to learn more.\n";
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    size_t n = 1;
    int day = 1, month = 3, year = 2024, minute = 600;
    while (n < lines) {
      char head[64];
      const int h12 = (minute / 60 % 24) % 12 == 0 ? 12 : (minute / 60 % 24) % 12;
      std::snprintf(head, sizeof head, "%02d/%02d/%04d, %d:%02d\u202F%s - ", day, month, year, h12, minute % 60,
                    minute / 60 % 24 < 12 ? "am" : "pm");
      s += head;
      const uint32_t pick = next(100);
      if (pick < 3) {
        s += notices[next(4)];
        s += '\n';
        ++n;
      } else {
        s += senders[next(10)];
        s += ": ";
        if (pick < 18) {
          s += files[next(6)];
          s += '\n';
          ++n;
        } else if (pick < 21) {
          s += next(2) ? "This message was deleted\n" : "You deleted this message\n";
          ++n;
        } else if (pick < 36) {
          const uint32_t extra = 1 + next(4);
          s += texts[next(10)];
          s += '\n';
          for (uint32_t k = 0; k < extra; ++k) {
            s += more[next(6)];
            s += '\n';
          }
          n += 1 + extra;
        } else {
          s += texts[next(10)];
          if (next(10) == 0) s += " <This message was edited>";
          s += '\n';
          ++n;
        }
      }
      minute += static_cast<int>(next(3));
      if (minute >= 1440) {
        minute -= 1440;
        if (++day > 28) day = 1, ++month;
        if (month > 12) month = 1, ++year;
      }
    }
    return s;
  }();
  return text;
}

importexport::Location dhaka() { return *importexport::LoadLocation("Asia/Dhaka"); }
const auto kNow = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

// What an import does with the export's bytes before it writes anything:
// decode them (in place when they are UTF-8) and parse the text, which the
// entries may point into.
struct readExport {
  std::string text;
  importexport::Notes notes;
  importexport::TextStore texts;
  importexport::Result<importexport::Entries> entries;

  explicit readExport(std::string bytes)
      : text(importexport::decodeText(std::move(bytes))),
        entries(importexport::ParseTxtNotes(text, dhaka(), "", kNow, false, notes, texts)) {}
};

void BM_ReadExportMillionLines(benchmark::State& state) {
  const std::string& text = exportText(1'000'000);
  size_t entries = 0;
  for (auto _ : state) {
    // Copying the file's bytes in and dropping the result are not timed.
    state.PauseTiming();
    std::string bytes = text;
    state.ResumeTiming();
    auto r = std::make_unique<readExport>(std::move(bytes));
    state.PauseTiming();
    if (!r->entries) state.SkipWithError(r->entries.error().Message().c_str());
    entries = r->entries ? r->entries->size() : 0;
    r.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ReadExportMillionLines)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same read with every allocation counted (slower): peak_MiB is the most
// heap the decode and parse held at once, the result included, beyond the
// file's bytes held before them; entries_MiB is the part that the returned
// entries hold at the end.
void BM_ReadExportMillionLinesMemory(benchmark::State& state) {
  const std::string& text = exportText(1'000'000);
  int64_t peak = 0, held = 0;
  for (auto _ : state) {
    std::string bytes = text;
    liveBytes.store(0);
    peakBytes.store(0);
    counting.store(true);
    {
      const readExport r(std::move(bytes));
      if (!r.entries) state.SkipWithError(r.entries.error().Message().c_str());
      held = liveBytes.load();
      counting.store(false);
    }
    peak = std::max(peak, peakBytes.load());
  }
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["entries_MiB"] = static_cast<double>(held) / (1 << 20);
}
BENCHMARK(BM_ReadExportMillionLinesMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
