#include <gtest/gtest.h>

#include <thread>

#include "internal/base/base.h"

namespace pel::base {
namespace {

inline constexpr Sentinel kTestGone{"gone"};
inline constexpr Sentinel kTestOther{"gone"};  // same text, other identity

TEST(Error, WrapKeepsTextAndIdentity) {
  Error e = Error(kTestGone).Wrap("read row").Wrap("open archive in /x");
  EXPECT_EQ(e.Message(), "open archive in /x: read row: gone");
  EXPECT_TRUE(e.Is(kTestGone));
  EXPECT_FALSE(e.Is(kTestOther)) << "sentinels compare by identity, not by text";
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "read row: gone");
  EXPECT_FALSE(Error("gone").Is(kTestGone));
}

// The reason of a failure leaves out the contexts that say where (and so the
// names they carry) and a sentinel's own text stands for its custom one.
TEST(Error, ReasonLeavesTheContextsOut) {
  struct row {
    const char* label;
    Error e;
    std::string want;
  } rows[] = {
      {"a plain error", Error("disk full"), "disk full"},
      {"wrapped twice", Error("Not a zip archive").Wrap("open zip /up/Chat with Salma.zip").Wrap("import"),
       "Not a zip archive"},
      {"a system error names no path", OSError("read", "/up/Chat with Salma.txt", EIO), "Input/output error"},
      {"a sentinel alone", Error(kTestGone), "gone"},
      {"a sentinel's own text stands for a custom one", Error(kTestGone, "gone: Chat with Salma.txt"), "gone"},
      {"a sentinel wrapped", Error(kTestGone, "gone: Salma").Wrap("open Salma.txt"), "gone"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.e.Reason(), r.want);
  }
}

TEST(Error, FailBuildsUnexpected) {
  auto f = []() -> Result<int> { return Fail("context", Error(kCancelled)); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context: context canceled");
  EXPECT_TRUE(r.error().Is(kCancelled));
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  auto [child, cancel] = root.WithCancel();
  auto grandchild = child.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grandchild.Done());
  cancel();
  EXPECT_TRUE(child.Err().error().Is(kCancelled));
  EXPECT_TRUE(grandchild.Err().error().Is(kCancelled));
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineEndsSleepEarly) {
  auto ctx = Context().WithTimeout(std::chrono::milliseconds(20));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(ctx.Err().error().Is(kDeadline));
}

TEST(Context, SleepWakesOnCancelFromOtherThread) {
  auto [ctx, cancel] = Context().WithCancel();
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  EXPECT_TRUE(Context().SleepFor(std::chrono::milliseconds(1)));
}

TEST(Context, FromTokenFollowsJthreadStop) {
  std::stop_source src;
  auto ctx = Context::FromToken(src.get_token());
  EXPECT_FALSE(ctx.Done());
  src.request_stop();
  EXPECT_TRUE(ctx.Done());
}

TEST(Text, SanitizeUTF8) {
  struct Case {
    const char* label;
    std::string in, want;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"bengali", "\xe0\xa6\x95", "\xe0\xa6\x95"},
      {"lone continuation", "a\x80z", "a\xef\xbf\xbdz"},
      {"truncated sequence", "a\xe0\xa6", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SanitizeUTF8(c.in), c.want);
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.want);
  }
}

TEST(Text, HexRoundTripAndRejects) {
  EXPECT_EQ(Hex(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(Unhex("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(Unhex("abc"));
  EXPECT_FALSE(Unhex("zz"));
}

TEST(Text, Quote) {
  EXPECT_EQ(Quote("frob"), "\"frob\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("\xe0\xa6\x95"), "\"\xe0\xa6\x95\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
}

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(Hex(h.Final()), Sha256Hex("abc"));
}

TEST(Json, InvalidUTF8NeverThrows) {
  Json j = {{"text", std::string("ok\xff")}};
  EXPECT_EQ(DumpJSON(j), "{\"text\":\"ok\xef\xbf\xbd\"}");
  EXPECT_FALSE(ParseJSON("{bad"));
  EXPECT_EQ((*ParseJSON("{\"a\":1}"))["a"], 1);
}

TEST(Clock, ScopedClockFixesNow) {
  {
    ScopedClock fixed([] { return int64_t{1234}; });
    EXPECT_EQ(NowMS(), 1234);
  }
  EXPECT_GT(NowMS(), 1600000000000);
}

TEST(Fs, WriteFileAtomicIsPrivateAndLeavesNoTemp) {
  auto dir = std::filesystem::temp_directory_path() / ("pel-base-test-" + Hex(RandomBytes(6)));
  ASSERT_TRUE(MakeDirs(dir / "a" / "b"));
  EXPECT_EQ(std::filesystem::status(dir / "a").permissions(), std::filesystem::perms::owner_all);
  ASSERT_TRUE(WriteFileAtomic(dir / "a" / "f.txt", "hello"));
  EXPECT_EQ(*ReadFile(dir / "a" / "f.txt"), "hello");
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "f.txt.tmp"));
  EXPECT_FALSE(ReadFile(dir / "a")) << "a folder is not a file";
  EXPECT_FALSE(ReadFile(dir / "missing"));
  auto perms = std::filesystem::status(dir / "a" / "f.txt").permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pel::base
