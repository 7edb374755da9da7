#include "internal/web/http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/web/http/http.h"

namespace pel::web {
namespace {

// One part as read: its head and its bytes.
struct Part {
  std::string name, filename, contentType, data;
};
// The parts read by a FormStream fed in pieces of size n (0: the whole body).
struct Read {
  std::vector<Part> parts;
  bool ok = false;
};
Read readInPieces(const std::string& body, size_t n, int stopAtPart = -1) {
  Read out;
  FormStream form(
      "b1",
      [&](const FormPartHead& h) {
        if (static_cast<int>(out.parts.size()) == stopAtPart) return false;
        out.parts.push_back(Part{h.name, h.filename, h.contentType, {}});
        return true;
      },
      [&](std::string_view piece) {
        out.parts.back().data.append(piece);
        return true;
      });
  for (size_t at = 0; at < body.size(); at += n == 0 ? body.size() : n)
    if (!form.Feed(std::string_view(body).substr(at, n == 0 ? body.size() : n))) break;
  out.ok = form.Finish().has_value();
  return out;
}

TEST(FormStream, ADelimiterSplitAcrossPiecesIsStillOne) {
  struct Case {
    const char* label;
    std::string body;
    bool ok;
    // name and data; the data only of a whole body (a cut one keeps back
    // what might have begun a delimiter)
    std::vector<std::pair<std::string, std::string>> parts;
  } cases[] = {
      {"two parts",
       "--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--b1\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n\r\ntwo\r\n\r\n--b1--\r\n",
       true,
       {{"a", "one"}, {"f", "\r\ntwo\r\n"}}},
      {"the boundary's text inside the data",
       "--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
       "x\r\n--b1x\r\n--b\r\n--b1-\r\n--b1--",
       true,
       {{"a", "x\r\n--b1x\r\n--b\r\n--b1-"}}},
      {"a preamble and an epilogue are no parts",
       "junk--b1\r\n--b1\r\n\r\ndata\r\n--b1--\r\nmore junk",
       true,
       {{"", "data"}}},
      {"no parts at all", "--b1--", true, {}},
      {"an empty part", "--b1\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--b1--", true, {{"e", ""}}},
      {"cut in the data", "--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nda", false, {{"a", ""}}},
      {"cut before the closing dashes", "--b1\r\n\r\nda\r\n--b1", false, {{"", ""}}},
      {"cut in a head", "--b1\r\nContent-Disposition: form-da", false, {}},
      {"no delimiter", "nothing here", false, {}},
  };
  for (const auto& c : cases) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(n));
      Read got = readInPieces(c.body, n);
      EXPECT_EQ(got.ok, c.ok);
      ASSERT_EQ(got.parts.size(), c.parts.size());
      for (size_t i = 0; i < c.parts.size(); ++i) {
        EXPECT_EQ(got.parts[i].name, c.parts[i].first);
        if (c.ok) {
          EXPECT_EQ(got.parts[i].data, c.parts[i].second);
        }
      }
    }
  }
}

TEST(FormStream, HeadsAndStops) {
  const std::string body =
      "--b1\r\ncontent-disposition: form-data; name=\"files\"; filename=\"C:\\Users\\ann\\Chat.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nabc\r\n--b1\r\nContent-Disposition: form-data; name=chat\r\n\r\nx\r\n--b1--";
  Read whole = readInPieces(body, 3);
  ASSERT_TRUE(whole.ok);
  ASSERT_EQ(whole.parts.size(), 2u);
  EXPECT_EQ(whole.parts[0].filename, "C:\\Users\\ann\\Chat.txt") << "a browser's backslashes are no escapes";
  EXPECT_EQ(whole.parts[0].contentType, "text/plain");
  EXPECT_EQ(whole.parts[1].name, "chat");
  EXPECT_EQ(whole.parts[1].filename, "");

  Read stopped = readInPieces(body, 3, 1);
  EXPECT_TRUE(stopped.ok) << "a read its reader stopped is no malformed one";
  EXPECT_EQ(stopped.parts.size(), 1u);

  FormStream huge(
      "b1", [](const FormPartHead&) { return true; }, [](std::string_view) { return true; });
  EXPECT_TRUE(huge.Feed("--b1\r\nX: " + std::string(60'000, 'h')));
  EXPECT_FALSE(huge.Feed(std::string(10'000, 'h'))) << "a head past its limit ends the read";
  EXPECT_FALSE(huge.Finish());
}

TEST(FormStream, Boundaries) {
  EXPECT_EQ(FormStream::Boundary("multipart/form-data; boundary=\"b 1\"").value_or(""), "b 1");
  EXPECT_EQ(FormStream::Boundary("Multipart/Form-Data;boundary=xyz; charset=utf-8").value_or(""), "xyz");
  for (const char* bad :
       {"application/json", "multipart/form-data", "multipart/form-data; boundary=", "multipart/mixed; boundary=b"}) {
    SCOPED_TRACE(bad);
    auto b = FormStream::Boundary(bad);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(base::kInvalid));
  }
  EXPECT_FALSE(FormStream::Boundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

// A request made in memory reads its form through the same stream as one that
// came over the wire: plain fields in order, file parts to their sinks.
TEST(Multipart, ARequestInMemoryReadsItsFormAsTheWireDoes) {
  auto form = [](std::string type, std::string body) {
    Request r = NewRequest("POST", "/form", std::move(body));
    r.headers.emplace("Content-Type", std::move(type));
    return r;
  };
  std::vector<Part> files;
  Request ok = form("multipart/form-data; boundary=\"b1\"",
                    "preamble\r\n--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
                    "--b1\r\nContent-Disposition: form-data; name=\"frame\"; filename=\"x.jpg\"\r\n"
                    "Content-Type: image/jpeg\r\n\r\n\r\n--b1-ish\r\n--b1--\r\n");
  auto fields = ok.ReadForm(1 << 20, [&](const FormPartHead& h) -> BodySink {
    files.push_back(Part{h.name, h.filename, h.contentType, {}});
    return [&](std::string_view piece) {
      files.back().data.append(piece);
      return true;
    };
  });
  ASSERT_TRUE(fields) << fields.error().Message();
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].name, "a");
  EXPECT_EQ((*fields)[0].value, "one");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "frame");
  EXPECT_EQ(files[0].filename, "x.jpg");
  EXPECT_EQ(files[0].contentType, "image/jpeg");
  EXPECT_EQ(files[0].data, "\r\n--b1-ish");
  struct Case {
    const char* label;
    std::string type, body;
  } bad[] = {
      {"not multipart", "application/json", "{}"},
      {"no boundary", "multipart/form-data", "--b\r\n\r\n"},
      {"no delimiter", "multipart/form-data; boundary=b", "nothing here"},
      {"cut short", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\ndata"},
      {"no header end", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.label);
    auto r = form(c.type, c.body).ReadForm(1 << 20, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kInvalid));
  }
}

}  // namespace
}  // namespace pel::web
