// The readers against hostile and random posts: no crash (the sanitizer build
// runs these too), only complete forms, valid text out, and the size limit.
#include <gtest/gtest.h>

#include <random>

#include "internal/base/text.h"
#include "internal/cases/cases.h"
#include "internal/cases/internal.h"

namespace pel::cases {
namespace {

const Parser& builtinParser() {
  static const Parser p = NewParser(BuiltinFields());
  return p;
}

void checkForms(const std::vector<Fields>& forms) {
  for (const auto& f : forms) {
    EXPECT_FALSE(f.SR.empty() && f.Barcode.empty()) << "a form without SR or barcode";
    for (const std::string* s : {&f.CSM, &f.ExpertID, &f.SR, &f.Barcode, &f.Model, &f.SalesText, &f.FDD, &f.Corporate,
                                 &f.Problem, &f.Details, &f.SRText, &f.BarcodeText, &f.WarrantyText, &f.Leftover}) {
      EXPECT_TRUE(base::ValidUTF8(*s));
    }
    for (const auto& e : f.Extra) EXPECT_TRUE(base::ValidUTF8(e));
    for (const auto& u : f.Unsure) EXPECT_TRUE(base::ValidUTF8(u));
  }
}

class PostMaker {
 public:
  explicit PostMaker(uint32_t seed) : rng_(seed) {}

  std::string Post() {
    std::string out;
    const int lines = pick(40);
    for (int i = 0; i < lines; ++i) {
      switch (pick(10)) {
        case 0:
          out += bytes(pick(60));
          break;
        case 1:
          out += one(kValues);
          break;
        default:
          out += one(kBullets) + one(kLabels) + one(kSeparators) + one(kValues);
          if (pick(4) == 0) out += " " + one(kValues);
          break;
      }
      out += pick(5) == 0 ? "\r\n" : "\n";
    }
    return out;
  }

  // Random bytes, some of them pieces of multi-byte sequences.
  std::string bytes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      switch (pick(6)) {
        case 0:
          s += "\xE0\xA6";  // a Bengali letter cut short
          break;
        case 1:
          s += "\xF0\x9F\x98";  // an emoji cut short
          break;
        case 2:
          s += static_cast<char>(0x80 + pick(0x40));
          break;
        default:
          s += static_cast<char>(pick(256));
          break;
      }
    }
    return s;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  template <size_t N>
  std::string one(const std::array<const char*, N>& list) {
    return list[static_cast<size_t>(pick(static_cast<int>(N)))];
  }

  static constexpr std::array<const char*, 6> kBullets = {"", "", "• ", "* ", "1) ", "- "};
  static constexpr std::array<const char*, 24> kLabels = {
      "SR",        "SR No",    "Barcode",  "Model",      "Warranty",    "Sales date",      "Problem",    "Details",
      "Expert ID", "CSM",      "FDD",      "Corporate",  "Expert name", "Barcode sticker", "Model / SR", "এসআর",
      "সমস্যা",     "ওয়ারেন্টি", "Model-No", "Sales-Date", "(x)",         "Customer phone",  "and",        "/"};
  static constexpr std::array<const char*, 9> kSeparators = {": ", ":", " - ", "=", "：", " — ", ":- ", "-", " "};
  static constexpr std::array<const char*, 22> kValues = {"1234567",
                                                          "5150201AA0036",
                                                          "5150201 aa 0036",
                                                          "515-0201-0036",
                                                          "DHK1234567",
                                                          "01712345678",
                                                          "12",
                                                          "noise",
                                                          "na",
                                                          "yes, within 1 year",
                                                          "12/25/2024",
                                                          "2nd Sept, 2024",
                                                          "31/02/2024",
                                                          "",
                                                          "n/a",
                                                          "১২৩৪৫৬৭",
                                                          "শব্দ হয়",
                                                          "*bold* _it_",
                                                          "\u200D\u09DF",
                                                          "(",
                                                          ")",
                                                          ":"};

  std::mt19937 rng_;
};

TEST(Robustness, RandomPosts) {
  PostMaker m(20261218);
  const Classifier c = newClassifier(BuiltinTypes(), DefaultRules());
  for (int i = 0; i < 2000; ++i) {
    const std::string post = i % 7 == 0 ? m.bytes(m.pick(400)) : m.Post();
    SCOPED_TRACE(i);
    const auto forms = builtinParser().ParseAll(post);
    checkForms(forms);
    (void)builtinParser().unread(post);
    (void)c.read(post, post, "Noise");
    (void)parseSale(post.substr(0, 40));
    (void)DecodeBarcode(post.substr(0, 20));
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Robustness, LongLines) {
  PostMaker m(7);
  const Classifier c = newClassifier(BuiltinTypes(), DefaultRules());
  const std::string form = "SR: 1234567\nModel: X\nProblem: noise\nDetails: ";
  struct {
    const char* label;
    std::string post;
  } cases[] = {
      {"a long details line", form + std::string(kMaxPost - form.size(), 'a')},
      {"a long label line", std::string(kMaxPost - 3, 'a') + ": x"},
      {"long random bytes", m.bytes(60000)},
      {"a long run of separators", std::string(kMaxPost, '-')},
      {"a long parenthesis", "SR (" + std::string(kMaxPost - 10, '(') + "): 1"},
      {"many labelled lines",
       [] {
         std::string s;
         while (s.size() + 40 < kMaxPost) s += "SR: 1234567\nExpert ID: 1\nProblem: x\n";
         return s;
       }()},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.label);
    ASSERT_LE(t.post.size(), kMaxPost);
    checkForms(builtinParser().ParseAll(t.post));
    (void)builtinParser().unread(t.post);
    (void)c.read(t.post, "", "");
  }
}

TEST(Robustness, SizeLimit) {
  const std::string form = "SR: 1234567\nModel: X\nProblem: noise\nDetails: ";
  const std::string atLimit = form + std::string(kMaxPost - form.size(), 'a');
  ASSERT_EQ(atLimit.size(), 200000u);
  const auto forms = builtinParser().ParseAll(atLimit);
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].Details.size(), kMaxPost - form.size());
  EXPECT_TRUE(builtinParser().ParseAll(atLimit + "a").empty());
}

}  // namespace
}  // namespace pel::cases
