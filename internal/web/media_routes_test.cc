// The routes of stored media, thumbnails and the barcode scans, through the
// whole handler as the program's window calls them.

#include <gtest/gtest.h>

#include "internal/imaging/imaging.h"
#include "internal/imaging/testutil/pictures.h"
#include "internal/media/test_util.h"
#include "internal/store/keep.h"
#include "internal/web/http/http_server.h"
#include "internal/web/impl.h"
#include "internal/web/photo_scans.h"
#include "internal/web/testutil.h"

namespace pel::web {
namespace {

namespace fs = std::filesystem;
using media::testutil::MediaMessage;
using testutil::Own;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Routes : public ::testing::Test {
 protected:
  store::DB& db() { return *f_.srv.DB; }
  // Stores the bytes; returns the hash in lower-case hex.
  std::string file(const std::string& bytes, const std::string& mime) {
    return base::Hex(media::testutil::StoreFile(db(), bytes, mime));
  }
  Response get(const std::string& target) { return f_.Do(Own("GET", target)); }

  testutil::Fixture f_;
};

TEST_F(Routes, MediaInlineOrDownload) {
  std::string jpg = file(imaging::testutil::Encode(imaging::testutil::Solid(8, 8, {1, 2, 3}), ".jpg"), "image/jpeg");
  std::string svg = file("<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml");
  std::string html = file("<script>alert(1)</script>", "text/html");
  std::string pdf = file("%PDF-1.4 report", "application/pdf");
  std::string mp4 = file("video bytes", "video/mp4");
  std::string zip = file("PK zip", "application/zip");  // stored as .bin
  std::string split = file("split header", "video/mp4\r\nSet-Cookie: a=b");
  struct Case {
    const char* label;
    std::string target;
    std::string type;
    std::string disposition;  // "" for inline
  } cases[] = {
      {"jpeg inline", "/media/" + jpg, "image/jpeg", ""},
      {"upper-case hash", "/media/" + upper(jpg), "image/jpeg", ""},
      {"empty download is inline", "/media/" + jpg + "?download=", "image/jpeg", ""},
      {"download asked", "/media/" + jpg + "?download=1", "application/octet-stream",
       "attachment; filename=\"Pellistan file " + jpg.substr(0, 12) + ".jpg\""},
      {"name kept with its extension", "/media/" + jpg + "?download=1&name=photo.JPG", "application/octet-stream",
       "attachment; filename=photo.JPG"},
      {"svg always a download", "/media/" + svg, "application/octet-stream",
       "attachment; filename=\"Pellistan file " + svg.substr(0, 12) + ".svg\""},
      {"html always a download", "/media/" + html, "application/octet-stream",
       "attachment; filename=\"Pellistan file " + html.substr(0, 12) + ".html\""},
      {"pdf named", "/media/" + pdf + "?name=Report%3A%20May", "application/octet-stream",
       "attachment; filename=\"Report- May.pdf\""},
      {"video inline", "/media/" + mp4, "video/mp4", ""},
      {".bin takes the type's extension", "/media/" + zip + "?name=a", "application/octet-stream",
       "attachment; filename=a.zip"},
      {"a type that would split the header", "/media/" + split + "?name=a", "application/octet-stream",
       "attachment; filename=a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = get(c.target);
    EXPECT_EQ(w.status, 200);
    ASSERT_TRUE(w.file);
    EXPECT_EQ(w.Header("Content-Type"), c.type);
    EXPECT_EQ(w.Header("Content-Disposition"), c.disposition);
    EXPECT_EQ(w.Header("Content-Security-Policy"),
              "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'");
    EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.Header("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(w.Header("Cache-Control"), "private, max-age=31536000, immutable");
  }
}

TEST_F(Routes, MediaNotFoundIsPlainText) {
  std::string jpg = file("jpeg-ish", "image/jpeg");
  fs::remove(*db().TheVault().Abs(store::RelPath(*base::Unhex(jpg), "image/jpeg")));
  // A row pointing out of the vault, as a damaged archive could hold it.
  std::string evil(64, 'a');
  ASSERT_TRUE(db().Write(base::Context(), [&](store::Tx& tx) {
    return tx.Conn().Exec(
        "INSERT INTO media_object(sha256,size_bytes,mime_type,rel_path,first_stored_at,last_verified_at) "
        "VALUES(?,1,'text/plain','../../instance.key',1,1)",
        sqlite::Blob{*base::Unhex(evil)});
  }));
  for (const std::string& target :
       std::vector<std::string>{"/media/" + std::string(64, 'b'), "/media/abc", "/media/" + std::string(64, 'z'),
                                "/media/" + jpg, "/media/" + evil}) {
    SCOPED_TRACE(target);
    Response w = get(target);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.file);
  }
}

TEST_F(Routes, MediaRangesAndConditions) {
  std::string mp4 = file("0123456789", "video/mp4");
  Response whole = get("/media/" + mp4);
  ASSERT_TRUE(whole.file);
  std::string modified = whole.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    uint64_t offset, length;
    std::string contentRange;
  } cases[] = {
      {"middle", {{"Range", "bytes=2-5"}}, 206, 2, 4, "bytes 2-5/10"},
      {"open end", {{"Range", "bytes=7-"}}, 206, 7, 3, "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-4"}}, 206, 6, 4, "bytes 6-9/10"},
      {"end past the file", {{"Range", "bytes=8-100"}}, 206, 8, 2, "bytes 8-9/10"},
      {"beyond the file", {{"Range", "bytes=10-"}}, 416, 0, 0, "bytes */10"},
      {"several ranges sent whole", {{"Range", "bytes=0-1,4-5"}}, 200, 0, 10, ""},
      {"not bytes", {{"Range", "pages=1-2"}}, 200, 0, 10, ""},
      {"if-range of another time",
       {{"Range", "bytes=2-5"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}},
       200,
       0,
       10,
       ""},
      {"if-range of its time", {{"Range", "bytes=2-5"}, {"If-Range", modified}}, 206, 2, 4, "bytes 2-5/10"},
      {"not modified", {{"If-Modified-Since", modified}}, 304, 0, 0, ""},
      {"modified since", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, 0, 10, ""},
      {"unmodified precondition failed", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Request r = Own("GET", "/media/" + mp4);
    for (const auto& [k, v] : c.headers) r.headers.emplace(k, v);
    Response w = f_.Do(r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.Header("Content-Range"), c.contentRange);
    if (c.status == 200 || c.status == 206) {
      ASSERT_TRUE(w.file);
      EXPECT_EQ(w.file->offset, c.offset);
      EXPECT_EQ(w.file->length, c.length);
    } else {
      EXPECT_FALSE(w.file);
    }
  }
  // HEAD is answered like GET.
  Response head = f_.Do(Own("HEAD", "/media/" + mp4));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "video/mp4");
}

TEST_F(Routes, ThumbnailSizesAndRefusals) {
  std::string big =
      file(imaging::testutil::Encode(imaging::testutil::Solid(3200, 1600, {9, 99, 199}), ".jpg"), "image/jpeg");
  struct Case {
    const char* query;
    int width;
  } sizes[] = {{"?s=64", 64}, {"?s=1600", 1600}, {"?s=63", 480}, {"?s=1601", 480}, {"?s=abc", 480}, {"", 480}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.query);
    Response w = get("/thumb/" + upper(big) + c.query);
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Type"), "image/jpeg");
    EXPECT_EQ(w.Header("Content-Security-Policy"), "sandbox; default-src 'none'");
    EXPECT_EQ(w.Header("Cache-Control"), "private, max-age=31536000, immutable");
    auto h = imaging::ReadHeader(w.body);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, c.width);
    EXPECT_EQ(h->height, c.width / 2);
  }
  std::string heic = file("heic", "image/heic");
  std::string broken = file("\xFF\xD8 not really", "image/jpeg");
  for (const std::string& target :
       std::vector<std::string>{"/thumb/" + heic, "/thumb/" + broken, "/thumb/abc", "/thumb/" + std::string(64, 'c')}) {
    SCOPED_TRACE(target);
    Response w = get(target);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Another page of this computer (another port of 127.0.0.1 is the same site,
// so the access cookie goes along) must not load what the archive holds.
TEST_F(Routes, ContentAnswersStayWithTheirOrigin) {
  std::string jpg =
      file(imaging::testutil::Encode(imaging::testutil::Solid(40, 20, {9, 99, 199}), ".jpg"), "image/jpeg");
  struct Case {
    const char* label;
    std::string target;
    int status;
  } cases[] = {
      {"a thumbnail", "/thumb/" + jpg, 200},
      {"a thumbnail's refusal", "/thumb/" + std::string(64, 'c'), 404},
      {"a stored file", "/media/" + jpg, 200},
      {"a chat copy", "/export?format=csv", 200},
      {"the case spreadsheet", "/export/cases", 200},
      {"the problem report", "/api/problem-report", 200},
      {"the source", "/api/source", 404},
      {"an API answer", "/api/chats", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = get(c.target);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.Header("Cross-Origin-Resource-Policy"), "same-origin");
  }
}

// A multipart body with one part.
Request framePost(const std::string& query, const std::string& name, const std::string& data) {
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"" + name +
                     "\"; filename=\"f.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + data + "\r\n--XyZ--\r\n";
  Request r = Own("POST", "/api/scan/frame" + query, body);
  r.headers.erase("Content-Type");
  r.headers.emplace("Content-Type", "multipart/form-data; boundary=XyZ");
  return r;
}

TEST_F(Routes, VideoScanQueue) {
  ASSERT_TRUE(store::SetChatKeep(db(), base::Context(), "g@g.us", "full", "you"));
  EXPECT_EQ(get("/api/scan/next").body, "{\"next\":null}\n");
  std::string video = file("video bytes", "video/mp4");
  MediaMessage(db(), "g@g.us", "video", 100, *base::Unhex(video), 12);
  std::string photo = file(imaging::testutil::Encode(imaging::testutil::Solid(8, 8, {0}), ".png"), "image/png");
  MediaMessage(db(), "g@g.us", "image", 50, *base::Unhex(photo));

  EXPECT_EQ(get("/api/scan/next").body,
            "{\"next\":{\"sha\":\"" + video + "\",\"url\":\"/media/" + video + "\",\"dur\":12}}\n");
  EXPECT_EQ(get("/api/scan/status").body, "{\"files\":0,\"codes\":0,\"photosLeft\":1,\"videosLeft\":1}\n");

  std::string label = imaging::testutil::LabelPicture(ZXing::BarcodeFormat::Code128, "1234567ab1234", ".jpg");
  struct Case {
    const char* label;
    Request req;
    int status;
    std::string body;
  } cases[] = {
      {"short sha", framePost("?sha=abc", "frame", label), 400, "{\"error\":\"bad request\"}\n"},
      {"a photo's sha", framePost("?sha=" + photo, "frame", label), 400, "{\"error\":\"bad request\"}\n"},
      {"unknown sha", framePost("?sha=" + std::string(64, 'd'), "frame", label), 400, "{\"error\":\"bad request\"}\n"},
      {"no frame part", framePost("?sha=" + video, "picture", label), 400, "{\"error\":\"bad request\"}\n"},
      {"text as frame", framePost("?sha=" + video, "frame", "hello"), 400, "{\"error\":\"not a picture\"}\n"},
      {"blank frame",
       framePost("?sha=" + video + "&t=900", "frame",
                 imaging::testutil::Encode(imaging::testutil::Solid(64, 64, {255}), ".jpg")),
       200, "{\"found\":[]}\n"},
      {"frame with a code", framePost("?sha=" + upper(video) + "&t=12500", "frame", label), 200,
       "{\"found\":[\"1234567AB1234\"]}\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = f_.Do(c.req);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
  {
    auto c = db().Read(base::Context());
    auto row = (*c)->QueryRow("SELECT value, at_ms FROM media_code");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), "1234567AB1234");
    EXPECT_EQ(row->Int(1), 12500);
  }
  // Found: no longer offered.
  EXPECT_EQ(get("/api/scan/next").body, "{\"next\":null}\n");

  struct Done {
    const char* label;
    std::string body;
    int status;
    std::string answer;
  } dones[] = {
      {"not json", "nope", 400, "{\"error\":\"bad request\"}\n"},
      {"bad sha", "{\"sha\":\"abc\",\"frames\":1,\"state\":\"none\"}", 400, "{\"error\":\"bad request\"}\n"},
      {"frames not a number", "{\"sha\":\"" + video + "\",\"frames\":\"x\"}", 400, "{\"error\":\"bad request\"}\n"},
      {"frames past 64 bits, which wrapped to -1", "{\"sha\":\"" + video + "\",\"frames\":18446744073709551615}", 400,
       "{\"error\":\"bad request\"}\n"},
      {"frames with a fraction", "{\"sha\":\"" + video + "\",\"frames\":2.5}", 400, "{\"error\":\"bad request\"}\n"},
      {"photo", "{\"sha\":\"" + photo + "\",\"frames\":1}", 400, "{\"error\":\"bad request\"}\n"},
      {"unplayable after found", "{\"sha\":\"" + video + "\",\"frames\":3,\"state\":\"unplayable\"}", 200,
       "{\"ok\":true}\n"},
  };
  for (const auto& d : dones) {
    SCOPED_TRACE(d.label);
    Response w = f_.Do(Own("POST", "/api/scan/done", d.body));
    EXPECT_EQ(w.status, d.status);
    EXPECT_EQ(w.body, d.answer);
  }
  {
    auto c = db().Read(base::Context());
    auto scan =
        (*c)->QueryRow("SELECT state, frames, tries FROM media_scan WHERE sha256=?", sqlite::Blob{*base::Unhex(video)});
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->Text(0), "found");
    EXPECT_EQ(scan->Int(1), 4);
    EXPECT_EQ(scan->Int(2), 2);
  }
  EXPECT_EQ(get("/api/scan/status").body, "{\"files\":1,\"codes\":1,\"photosLeft\":1,\"videosLeft\":0}\n");
}

TEST_F(Routes, AFrameSentOverTheWireIsScanned) {
  ASSERT_TRUE(store::SetChatKeep(db(), base::Context(), "g@g.us", "full", "you"));
  std::string video = file("video bytes", "video/mp4");
  MediaMessage(db(), "g@g.us", "video", 100, *base::Unhex(video), 12);
  HttpServer http;
  ASSERT_TRUE(http.Listen("127.0.0.1", 0));
  http.Start(f_.handler);
  auto post = [&](const std::string& target, const std::vector<testutil::FormPart>& form) {
    return LoopbackSend(http.Port(),
                        {"POST",
                         target,
                         {{"X-Pellistan-Key", testutil::kKey},
                          {"Origin", "http://127.0.0.1:" + std::to_string(http.Port())},
                          {"Content-Type", testutil::kFormType}},
                         testutil::FormBody(form)},
                        std::chrono::seconds(20));
  };
  std::string label = imaging::testutil::LabelPicture(ZXing::BarcodeFormat::Code128, "7654321XY0001", ".jpg");
  // As the browser sends it: the frame as a file part, beside a plain field.
  auto res = post("/api/scan/frame?sha=" + video + "&t=4200",
                  {{"note", "frame 1", "", ""}, {"frame", label, "blob", "image/jpeg"}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"found\":[\"7654321XY0001\"]}\n");
  EXPECT_EQ(res->Header("EXCEPTION_WHAT"), "");
  auto conn = db().Read(base::Context());
  ASSERT_TRUE(conn);
  auto row = (*conn)->QueryRow("SELECT value, at_ms FROM media_code");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "7654321XY0001");
  EXPECT_EQ(row->Int(1), 4200);

  // A frame over the limit is refused without being held.
  auto tooBig =
      post("/api/scan/frame?sha=" + video + "&t=1", {{"frame", std::string(9 << 20, 'x'), "blob", "image/jpeg"}});
  ASSERT_TRUE(tooBig) << tooBig.error().Message();
  EXPECT_EQ(tooBig->status, 400);
  EXPECT_EQ(tooBig->body, "{\"error\":\"bad request\"}\n");
  http.Shutdown(std::chrono::seconds(3));
}

TEST_F(Routes, AFailedScanWriteAnswersAFixedSentence) {
  ASSERT_TRUE(store::SetChatKeep(db(), base::Context(), "g@g.us", "full", "you"));
  std::string video = file("video bytes", "video/mp4");
  MediaMessage(db(), "g@g.us", "gif", 100, *base::Unhex(video));
  ASSERT_TRUE(db().Write(base::Context(), [](store::Tx& tx) {
    return tx.Conn().ExecScript(
        "CREATE TRIGGER no_scans BEFORE INSERT ON media_scan BEGIN SELECT RAISE(ABORT, 'secret detail'); END;");
  }));
  Response done = f_.Do(Own("POST", "/api/scan/done", "{\"sha\":\"" + video + "\",\"frames\":1}"));
  EXPECT_EQ(done.status, 500);
  EXPECT_EQ(done.body, "{\"error\":\"That couldn't be saved. Try again.\"}\n");
  std::string label = imaging::testutil::LabelPicture(ZXing::BarcodeFormat::Code39, "1234567AB1234", ".png");
  Response frame = f_.Do(framePost("?sha=" + video + "&t=1", "frame", label));
  EXPECT_EQ(frame.status, 500);
  EXPECT_EQ(frame.body, "{\"error\":\"That couldn't be saved. Try again.\"}\n");
}

TEST_F(Routes, PhotoPassTagsTheMessages) {
  ASSERT_TRUE(store::SetChatKeep(db(), base::Context(), "g@g.us", "full", "you"));
  std::string photo =
      file(imaging::testutil::LabelPicture(ZXing::BarcodeFormat::Code93, "7654321XY0001", ".png"), "image/png");
  int64_t id = MediaMessage(db(), "g@g.us", "image", 50, *base::Unhex(photo));
  f_.srv.impl().scans.pass(base::Context(), 8);
  auto c = db().Read(base::Context());
  auto row = (*c)->QueryRow("SELECT value FROM message_entity WHERE message_id=? AND kind='barcode'", id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "7654321XY0001");
}

}  // namespace
}  // namespace pel::web
