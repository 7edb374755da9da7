#include "internal/assets/assets.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace pel::assets {
namespace {

TEST(Assets, IndexPageAndSortedTable) {
  const File* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  EXPECT_EQ(index->etag.front(), '"');
  EXPECT_EQ(index->etag.size(), 22u);
  EXPECT_EQ(index->data.data()[index->data.size()], '\0') << "each file ends in a NUL past its bytes";
  auto files = Files();
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  EXPECT_EQ(Find("nothing.js"), nullptr);
  EXPECT_EQ(Find(""), nullptr);
  if (Built()) {
    bool script = false;
    for (const auto& f : files) script |= f.path.starts_with("assets/") && f.path.ends_with(".js");
    EXPECT_TRUE(script) << "a built interface has its script under assets/";
  }
}

std::string gunzip(std::string_view in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out, buf(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(broken)";
}

std::string unbrotli(std::string_view in) {
  std::string out(64 << 20, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "(broken)";
  out.resize(n);
  return out;
}

TEST(Assets, CompressedCopiesAreTheFilesThemselves) {
  bool any = false;
  for (const auto& f : Files()) {
    SCOPED_TRACE(std::string(f.path));
    if (!f.br.empty()) {
      EXPECT_EQ(unbrotli(f.br), f.data);
    }
    if (!f.gzip.empty()) {
      EXPECT_EQ(gunzip(f.gzip), f.data);
    }
    EXPECT_LE(f.br.size(), f.data.size());
    any |= !f.br.empty();
    if (f.mime.starts_with("image/png") || f.mime.starts_with("font/")) {
      EXPECT_TRUE(f.br.empty() && f.gzip.empty()) << "already compressed";
    }
  }
  if (Built()) {
    EXPECT_TRUE(any) << "the script and the style sheet are carried compressed";
  }
}

TEST(Assets, PickFollowsAcceptEncoding) {
  File f{"a.js", "plain", "text/javascript; charset=utf-8", "\"t\"", "brotli", "gzipped"};
  struct Case {
    const char* accept;
    const char* data;
    const char* encoding;
    const char* etag;
  };
  const Case cases[] = {
      {"", "plain", "", "\"t\""},
      {"gzip, deflate, br", "brotli", "br", "\"t-br\""},
      {"gzip", "gzipped", "gzip", "\"t-gz\""},
      {"br;q=0, gzip", "gzipped", "gzip", "\"t-gz\""},
      {"br;q=0.0, gzip;q=0", "plain", "", "\"t\""},
      {"BR", "brotli", "br", "\"t-br\""},
      {"*", "brotli", "br", "\"t-br\""},
      {"identity", "plain", "", "\"t\""},
      {"brotli", "plain", "", "\"t\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    Encoded e = Pick(f, c.accept);
    EXPECT_EQ(e.data, c.data);
    EXPECT_EQ(e.encoding, c.encoding);
    EXPECT_EQ(e.etag, c.etag);
  }
  File none{"b.png", "png", "image/png", "\"p\"", {}, {}};
  EXPECT_EQ(Pick(none, "br, gzip").encoding, "");
}

}  // namespace
}  // namespace pel::assets
