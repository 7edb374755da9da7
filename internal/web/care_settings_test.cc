#include <gtest/gtest.h>

#include "internal/web/browse_testutil.h"

namespace pel::web::testutil {
namespace {

// A desktop as a script: what it says and what each call answers.
class FakeDesktop final : public Desktop {
 public:
  bool byWindows = false, supported = true;
  base::Result<bool> autostart = false;
  base::Status openResult, setResult, folderResult, possible;
  std::vector<std::string> calls;

  base::Result<bool> Autostart() override { return autostart; }
  base::Status AutostartPossible() override { return possible; }
  base::Status OpenStartupSettings() override {
    calls.emplace_back("open startup");
    return openResult;
  }
  base::Status SetAutostart(bool on) override {
    calls.push_back(on ? "autostart on" : "autostart off");
    if (setResult) autostart = on;
    return setResult;
  }
  bool StartedByWindows() override { return byWindows; }
  bool Supported() override { return supported; }
  base::Status OpenFolder(std::string_view folder) override {
    calls.push_back("folder " + std::string(folder));
    return folderResult;
  }
};

struct Case {
  const char* label;
  bool withDesktop = true;
  bool byWindows = false, supported = true;
  base::Result<bool> autostart = false;
  base::Status openResult{}, setResult{}, possible{};
  const char* method = "GET";
  std::string body{};
  int status = 200;
  std::string error{};
  std::vector<std::string> calls{};
  // the answer's desktop keys: absent, true or false
  std::optional<bool> startupByWindows{}, autostartKey{};
  bool refused = false;  // autostartRefused: why the switch isn't offered
};

constexpr std::string_view kFromTemp =
    "Pellistan is running from a temporary folder, so it can't start when you log in: the folder may be gone by "
    "then. Move the pellistan program file to a folder of its own and start it from there.";

TEST(Settings, DesktopTable) {
  const base::Status broken = base::Fail("injected");
  const base::Status fromTemp = base::Fail(base::Error(kRunningFromTemp, "the program is in /tmp/x"));
  const Case cases[] = {
      {.label = "GET from a temporary folder: no switch, and why", .possible = fromTemp, .refused = true},
      {.label = "switch on from a temporary folder: why, not a retry",
       .possible = fromTemp,
       .method = "POST",
       .body = R"({"autostart":true})",
       .status = 409,
       .error = std::string(kFromTemp)},
      {.label = "switch off from a temporary folder",
       .possible = fromTemp,
       .method = "POST",
       .body = R"({"autostart":false})",
       .calls = {"autostart off"},
       .autostartKey = false},
      {.label = "switch refused for a temporary folder found only then",
       .setResult = fromTemp,
       .method = "POST",
       .body = R"({"autostart":true})",
       .status = 409,
       .error = std::string(kFromTemp),
       .calls = {"autostart on"}},
      {.label = "GET, autostart off", .autostartKey = false},
      {.label = "GET, autostart on", .autostart = true, .autostartKey = true},
      {.label = "GET, autostart unreadable", .autostart = std::unexpected(base::Error("injected"))},
      {.label = "GET without a desktop", .withDesktop = false},
      {.label = "packaged GET", .byWindows = true, .supported = false, .startupByWindows = true},
      {.label = "POST {} answers like GET", .method = "POST", .body = "{}", .autostartKey = false},
      {.label = "POST null change", .method = "POST", .body = R"({"autostart":null})", .autostartKey = false},
      {.label = "POST not JSON", .method = "POST", .body = "on", .status = 400, .error = "bad request"},
      {.label = "POST wrong type",
       .method = "POST",
       .body = R"({"autostart":"yes"})",
       .status = 400,
       .error = "bad request"},
      {.label = "switch on",
       .method = "POST",
       .body = R"({"autostart":true})",
       .calls = {"autostart on"},
       .autostartKey = true},
      {.label = "switch on, autostart was unreadable",
       .autostart = std::unexpected(base::Error("injected")),
       .method = "POST",
       .body = R"({"autostart":true})",
       .calls = {"autostart on"},
       .autostartKey = true},
      {.label = "switch refused",
       .setResult = broken,
       .method = "POST",
       .body = R"({"autostart":true})",
       .status = 500,
       .error = "The system didn't accept that change. Try again in a moment.",
       .calls = {"autostart on"}},
      {.label = "packaged switch",
       .byWindows = true,
       .supported = false,
       .method = "POST",
       .body = R"({"autostart":true})",
       .status = 409,
       .error = "Starting automatically isn't available in this copy."},
      {.label = "switch without a desktop",
       .withDesktop = false,
       .method = "POST",
       .body = R"({"autostart":false})",
       .status = 409,
       .error = "Starting automatically isn't available in this copy."},
      {.label = "open startup, not packaged",
       .method = "POST",
       .body = R"({"openStartup":true})",
       .status = 409,
       .error = "Not available here."},
      {.label = "open startup without a desktop",
       .withDesktop = false,
       .method = "POST",
       .body = R"({"openStartup":true})",
       .status = 409,
       .error = "Not available here."},
      {.label = "open startup, packaged",
       .byWindows = true,
       .supported = false,
       .method = "POST",
       .body = R"({"openStartup":true})",
       .calls = {"open startup"},
       .startupByWindows = true},
      {.label = "open startup fails",
       .byWindows = true,
       .supported = false,
       .openResult = broken,
       .method = "POST",
       .body = R"({"openStartup":true})",
       .status = 500,
       .error = "The system's startup settings didn't open. Open them from your desktop's settings, under the "
                "programs started at log-in.",
       .calls = {"open startup"}},
      {.label = "no startup settings page here",
       .byWindows = true,
       .supported = false,
       .openResult = base::Fail(kNoStartupSettings),
       .method = "POST",
       .body = R"({"openStartup":true})",
       .status = 409,
       .error = "Not available here.",
       .calls = {"open startup"}},
      {.label = "open startup false is no request",
       .method = "POST",
       .body = R"({"openStartup":false})",
       .autostartKey = false},
      {.label = "opened, then the switch is refused",
       .byWindows = true,
       .supported = false,
       .method = "POST",
       .body = R"({"openStartup":true,"autostart":true})",
       .status = 409,
       .error = "Starting automatically isn't available in this copy.",
       .calls = {"open startup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    auto d = std::make_shared<FakeDesktop>();
    d->byWindows = c.byWindows;
    d->supported = c.supported;
    d->autostart = c.autostart;
    d->openResult = c.openResult;
    d->setResult = c.setResult;
    d->possible = c.possible;
    if (c.withDesktop) f.srv.Desktop = d;
    Response w = f.Do(Own(c.method, "/api/settings", c.body));
    ASSERT_EQ(w.status, c.status) << w.body;
    auto j = Decode(w);
    EXPECT_EQ(d->calls, c.calls);
    if (c.status != 200) {
      EXPECT_EQ(j, base::Json({{"error", c.error}}));
      continue;
    }
    std::vector<std::string> keys;
    auto o = base::OrderedJson::parse(w.body);
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"dir", "version", "source"};
    if (c.startupByWindows) want.emplace_back("startupByWindows");
    if (c.refused) want.emplace_back("autostartRefused");
    if (c.autostartKey) want.emplace_back("autostart");
    EXPECT_EQ(keys, want);
    if (c.refused) {
      EXPECT_EQ(j["autostartRefused"], kFromTemp);
    }
    EXPECT_EQ(j["dir"], f.srv.DB->Dir.string());
    EXPECT_EQ(j["version"], Version());
    EXPECT_EQ(j["source"], false);
    if (c.startupByWindows) {
      EXPECT_EQ(j["startupByWindows"], true);
    }
    if (c.autostartKey) {
      EXPECT_EQ(j["autostart"], *c.autostartKey);
    }
  }
}

// This computer says that the link's sign-in keys are not encrypted only
// where no keyring answered; encrypted keys, keys that can't be read now
// (which the link's own state tells) and a copy without the link say nothing.
TEST(Settings, SaysWhereTheSignInKeysAreNotEncrypted) {
  struct Row {
    const char* label;
    std::optional<wa::KeysAtRest> keys;  // nullopt: no link
    bool said;
  };
  const Row rows[] = {
      {"no keyring answered", wa::KeysAtRest::Unencrypted, true},
      {"encrypted", wa::KeysAtRest::Encrypted, false},
      {"encrypted, keyring not answering", wa::KeysAtRest::Locked, false},
      {"encrypted, key gone", wa::KeysAtRest::KeyGone, false},
      {"without the link", std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Fixture f;
    auto live = std::make_shared<FakeLive>();
    if (r.keys) {
      live->keys = *r.keys;
      f.srv.LiveLink = live;
    }
    Response w = f.Do(Own("GET", "/api/settings", ""));
    ASSERT_EQ(w.status, 200) << w.body;
    auto j = Decode(w);
    if (r.said) {
      EXPECT_EQ(j["keysEncrypted"], false) << w.body;
    } else {
      EXPECT_FALSE(j.contains("keysEncrypted")) << w.body;
    }
  }
}

TEST(OpenFolder, GoesThroughTheDesktop) {
  FakeDesktop d;
  ASSERT_TRUE(openFolder(&d, "/home/ann/Pellistan"));
  EXPECT_EQ(d.calls, std::vector<std::string>{"folder /home/ann/Pellistan"});
  d.folderResult = base::Fail("start xdg-open: No such file or directory");
  auto s = openFolder(&d, "/x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "start xdg-open: No such file or directory");
  EXPECT_FALSE(openFolder(nullptr, "/x"));
}

}  // namespace
}  // namespace pel::web::testutil
