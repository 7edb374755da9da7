#pragma once
// Chat exports for the reading benchmarks, shaped like real ones and the same
// every run (the choices come from a fixed sequence). Two forms:
//   android: "05/03/2024, 9:58 pm - Name: text", day first, 12-hour time with
//            a narrow no-break space before the mark, lines ending in "\n";
//   iphone:  "[3/5/24, 21:58:07] Name: text", month first, 24-hour time with
//            seconds, lines ending in "\r\n", marks and "<attached: …>" tags.
// Both hold messages of one to five lines in English and Bengali, senders
// with Latin and Bengali names, phone numbers and "~" names, attachments of
// every kind, omitted media, deleted and edited messages, forwarded ones and
// group notices, the encryption notice first. The clock runs on as the text
// grows, so a text of any size reads like one long chat.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pel::bench {

enum class ExportForm { android, iphone };

inline std::string_view formName(ExportForm f) { return f == ExportForm::android ? "android" : "iphone"; }

// An export of at least `bytes` bytes (it ends after the message that passes
// the size).
inline std::string makeExport(ExportForm form, size_t bytes) {
  const bool ios = form == ExportForm::iphone;
  const std::string_view eol = ios ? "\r\n" : "\n";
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
      "ok",
      "👍",
      "হ্যাঁ",
      "Thanks bhai",
      "আচ্ছা",
      "Ji",
      "Where are you now?",
      "ধন্যবাদ",
      "Coming in 10 min",
      "OK sir",
  };
  const char* more[] = {
      "Address: House 12, Road 5, Mirpur",
      "গ্রাহকের নাম: মোঃ আলম",
      "Problem: noise from the back",
      "Phone 01712345678",
      "",
      "বিক্রয়ের তারিখ: ১২-০৫-২০২৪",
  };
  const char* androidFiles[] = {
      "IMG-20240305-WA0001.jpg (file attached)",   "VID-20240305-WA0002.mp4 (file attached)",
      "PTT-20240305-WA0003.opus (file attached)",  "<Media omitted>",
      "Invoice May.pdf • 3 pages (file attached)", "STK-20240305-WA0004.webp (file attached)",
  };
  const char* iphoneFiles[] = {
      "\u200E<attached: 00000012-PHOTO-2024-03-05-09-58-12.jpg>",
      "\u200E<attached: 00000013-VIDEO-2024-03-05-09-59-40.mp4>",
      "\u200E<attached: 00000014-AUDIO-2024-03-05-10-01-02.opus>",
      "\u200Eimage omitted",
      "\u200E<attached: 00000015-Invoice May.pdf>",
      "\u200Esticker omitted",
  };
  const char* notices[] = {
      "Alice added Bob Service",
      "Rahim Uddin left",
      "You changed the group description",
      "করিম উদ্দিন joined using this group's invite link",
  };

  std::string s;
  s.reserve(bytes + 4096);
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  int day = 5, month = 3, year = 2024, second = 9 * 3600 + 58 * 60;
  auto head = [&] {
    char h[64];
    const int hour = second / 3600, minute = second / 60 % 60;
    if (ios) {
      std::snprintf(h, sizeof h, "[%d/%d/%02d, %02d:%02d:%02d] ", month, day, year % 100, hour, minute, second % 60);
    } else {
      const int h12 = hour % 12 == 0 ? 12 : hour % 12;
      std::snprintf(h, sizeof h, "%02d/%02d/%04d, %d:%02d\u202F%s - ", day, month, year, h12, minute,
                    hour < 12 ? "am" : "pm");
    }
    s += h;
  };
  head();
  if (ios) {
    s += "Service Group: \u200EMessages and calls are end-to-end encrypted. No one outside of this chat, not even "
         "WhatsApp, can read or listen to them.";
  } else {
    s += "Messages and calls are end-to-end encrypted. No one outside of this chat, not even WhatsApp, can read or "
         "listen to them. Tap to learn more.";
  }
  s += eol;
  while (s.size() < bytes) {
    second += static_cast<int>(next(150));
    if (second >= 86400) {
      second -= 86400;
      if (++day > 28) day = 1, ++month;
      if (month > 12) month = 1, ++year;
    }
    head();
    const uint32_t pick = next(100);
    if (pick < 3) {
      if (ios) s += "Service Group: \u200E";
      s += notices[next(4)];
      s += eol;
      continue;
    }
    s += senders[next(10)];
    s += ": ";
    if (pick < 18) {
      s += ios ? iphoneFiles[next(6)] : androidFiles[next(6)];
      if (next(4) == 0) {
        s += ios ? " " : "";
        s += eol;
        s += "caption: ";
        s += texts[next(10)];
      }
      s += eol;
    } else if (pick < 21) {
      s += next(2) ? "This message was deleted" : "You deleted this message";
      s += eol;
    } else if (pick < 31) {
      const uint32_t extra = 1 + next(4);
      if (next(8) == 0) s += "[Forwarded] ";
      s += texts[next(10)];
      for (uint32_t k = 0; k < extra; ++k) {
        s += eol;
        s += more[next(6)];
      }
      s += eol;
    } else {
      s += texts[next(20)];
      if (next(10) == 0) s += ios ? " \u200E<This message was edited>" : " <This message was edited>";
      s += eol;
    }
  }
  return s;
}

}  // namespace pel::bench
