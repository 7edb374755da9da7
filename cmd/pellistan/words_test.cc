// What the user reads speaks of this system: no Start menu, Windows, icon by
// the clock, Edge or drive-letter path in the program's own texts (the string
// literals of its sources) or in the pages it serves.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assets/assets.h"
#include "internal/base/base.h"

namespace pel::cmd {
namespace {

namespace fs = std::filesystem;

const std::regex& windowsWords() {
  static const std::regex re(R"(Start menu|\bWindows\b|by the clock|\bEdge\b|(^|[^A-Za-z0-9])[A-Za-z]:([\\]|/(?!/)))");
  return re;
}

// Texts that keep such a word on purpose: the file and a piece of the text.
struct exception {
  std::string_view file, text, why;
};
constexpr exception kExceptions[] = {
    {"internal/listener/listener.cc", "Pellistan (Windows)", "the Windows build's own device name"},
    {"internal/listener/listener.cc", "Chrome (Windows)", "the Windows build's own device name"},
};

bool excepted(std::string_view file, std::string_view text) {
  for (const auto& e : kExceptions)
    if (file == e.file && text.find(e.text) != std::string_view::npos) return true;
  return false;
}

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The string literals of a C++ source, with escaped backslashes and quotes
// undone so that a path reads as the user sees it. Comments, character
// literals and numbers (digit separators too) are passed over.
std::vector<std::string> literals(std::string_view src) {
  std::vector<std::string> out;
  const size_t n = src.size();
  size_t i = 0;
  while (i < n) {
    const char c = src[i];
    if (src.substr(i, 2) == "//") {
      i = src.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (src.substr(i, 2) == "/*") {
      size_t end = src.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    if (identChar(c)) {
      size_t j = i;
      while (j < n && identChar(src[j])) ++j;
      if (std::isdigit(static_cast<unsigned char>(c))) {
        while (j < n && (identChar(src[j]) || src[j] == '\'' || src[j] == '.')) ++j;
        i = j;
        continue;
      }
      std::string_view word = src.substr(i, j - i);
      if (j < n && src[j] == '"' && (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
        size_t open = src.find('(', j + 1);
        if (open == std::string_view::npos) break;
        std::string close = ")" + std::string(src.substr(j + 1, open - j - 1)) + "\"";
        size_t end = src.find(close, open + 1);
        if (end == std::string_view::npos) break;
        out.emplace_back(src.substr(open + 1, end - open - 1));
        i = end + close.size();
        continue;
      }
      i = j;  // a prefix such as u8 leaves its quote to the next round
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string text;
      size_t j = i + 1;
      while (j < n && src[j] != c) {
        if (src[j] == '\\' && j + 1 < n) {
          const char e = src[j + 1];
          if (e != '\\' && e != '"' && e != '\'') text += '\\';
          text += e;
          j += 2;
        } else {
          text += src[j++];
        }
      }
      if (c == '"') out.push_back(std::move(text));
      i = j + 1;
      continue;
    }
    ++i;
  }
  return out;
}

TEST(Words, LiteralsOfASource) {
  EXPECT_EQ(literals(R"cc(
      // "in a comment"
      /* "in another" */
      int n = 60'000;
      char q = '"', b = '\\';
      auto a = "plain \"quoted\" \\ and \n", r = R"x(raw "D:\A")x", u = u8"prefixed";
    )cc"),
            (std::vector<std::string>{"plain \"quoted\" \\ and \\n", "raw \"D:\\A\"", "prefixed"}));
}

TEST(Words, WhatTheUserReadsSpeaksOfThisSystem) {
  struct Row {
    std::string_view text;
    bool found;
  };
  // The search itself, with near misses.
  for (const Row& r : std::initializer_list<Row>{{"from the Start menu", true},
                                                 {"starting with Windows", true},
                                                 {"its icon by the clock", true},
                                                 {"Microsoft Edge", true},
                                                 {"D:\\Archive", true},
                                                 {"(C:/Data)", true},
                                                 {"startupByWindows", false},
                                                 {"ownWindows", false},
                                                 {"microsoft-edge-stable", false},
                                                 {"http://127.0.0.1/", false},
                                                 {"file:///home/x", false},
                                                 {"12:30", false}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(std::regex_search(std::string(r.text), windowsWords()), r.found);
  }

  const fs::path root = PEL_SOURCE_DIR;
  int sources = 0;
  for (const char* top : {"cmd", "internal"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path& p = entry.path();
      const std::string name = p.filename().string();
      if (!entry.is_regular_file() || (p.extension() != ".cc" && p.extension() != ".h")) continue;
      // Tests, their helpers and the fuzzers are not the program.
      if (name.ends_with("_test.cc") || name.ends_with("_fuzz.cc") || p.string().find("testutil") != std::string::npos)
        continue;
      auto src = base::ReadFile(p);
      ASSERT_TRUE(src) << src.error().Message();
      ++sources;
      const std::string rel = p.lexically_relative(root).generic_string();
      for (const std::string& text : literals(*src)) {
        if (std::regex_search(text, windowsWords()) && !excepted(rel, text))
          ADD_FAILURE() << rel << ": \"" << text << "\"";
      }
    }
  }
  EXPECT_GT(sources, 100) << "the sources weren't found under " << root;

  ASSERT_TRUE(assets::Built()) << "the pages aren't built: run npm run build in ui/ before building the program";
  for (const assets::File& f : assets::Files()) {
    if (!(f.mime.starts_with("text/") || f.mime.find("javascript") != std::string_view::npos ||
          f.mime.find("json") != std::string_view::npos || f.mime.find("svg") != std::string_view::npos))
      continue;
    const std::string data(f.data);
    for (auto it = std::sregex_iterator(data.begin(), data.end(), windowsWords()); it != std::sregex_iterator(); ++it) {
      const size_t at = static_cast<size_t>(it->position());
      const size_t from = at < 40 ? 0 : at - 40;
      ADD_FAILURE() << f.path << ": \u2026" << data.substr(from, at - from + it->length() + 40) << "\u2026";
    }
  }
}

}  // namespace
}  // namespace pel::cmd
