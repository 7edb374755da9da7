#include "internal/web/http/client.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace pel::web {
namespace {

// Plain HTTP to 127.0.0.1 needs nothing of the library's TLS: its global state
// is made once, without it.
base::Status initCurl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_NOTHING); });
  if (rc != CURLE_OK) return base::Fail(std::string("start HTTP client: ") + curl_easy_strerror(rc));
  return base::Ok();
}

// What the library hands back while the answer comes.
struct Got {
  ClientAnswer answer;
  size_t headSize = 0;
  // The last head came to its blank line: the library takes a head cut short
  // at the close for a whole one.
  bool headEnded = false;
  std::string bad;  // why the answer is no answer of ours
};

// A head larger than this is no answer of ours.
constexpr size_t kHeadLimit = 64 * 1024;

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& got = *static_cast<Got*>(user);
  std::string_view line(data, size * n);
  got.headSize += line.size();
  if (got.headSize > kHeadLimit) {
    got.bad = "head too large";
    return 0;
  }
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) {
    got.headEnded = true;
    return size * n;
  }
  // Each status line starts a head of its own: an interim answer's headers
  // are not the real answer's.
  if (line.starts_with("HTTP/")) {
    got.answer.headers.clear();
    got.headEnded = false;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    got.bad = "header line";
    return 0;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The library reads a length as far as its digits go ("1x" as 1); a length
  // that isn't all digits is no answer of ours.
  if (base::AsciiLower(line.substr(0, colon)) == "content-length" &&
      (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)) {
    got.bad = "content length \"" + std::string(value) + "\"";
    return 0;
  }
  got.answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Got*>(user)->answer.body.append(data, size * n);
  return size * n;
}

struct Easy {
  CURL* p = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (p) curl_easy_cleanup(p);
  }
  void header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }
};

bool hasHeader(const ClientHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (base::AsciiLower(k) == base::AsciiLower(name)) return true;
  return false;
}

base::Result<ClientAnswer> exchange(int port, const ClientRequest& req, std::chrono::milliseconds timeout) {
  if (auto s = initCurl(); !s) return std::unexpected(s.error());
  Easy e;
  if (!e.p) return base::Fail("start HTTP client: out of memory");
  Got got;
  char why[CURL_ERROR_SIZE] = {};
  std::string url = "http://127.0.0.1:" + std::to_string(port) + req.target;
  curl_easy_setopt(e.p, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.p, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e.p, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e.p, CURLOPT_PROXY, "");
  curl_easy_setopt(e.p, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e.p, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.p, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e.p, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e.p, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
  curl_easy_setopt(e.p, CURLOPT_ERRORBUFFER, why);
  curl_easy_setopt(e.p, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e.p, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(e.p, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e.p, CURLOPT_WRITEDATA, &got);
  // The request goes with the caller's headers and the client's own three:
  // none that the library would add by itself.
  e.header("Connection: close");
  for (const char* own : {"Accept", "Expect", "Content-Type"})
    if (!hasHeader(req.headers, own)) e.header(std::string(own) + ":");
  for (const auto& [k, v] : req.headers) e.header(k + ": " + v);
  curl_easy_setopt(e.p, CURLOPT_HTTPHEADER, e.headers);
  if (req.method == "HEAD") {
    curl_easy_setopt(e.p, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(e.p, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e.p, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e.p, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(e.p);
  if (rc == CURLE_OPERATION_TIMEDOUT) return base::Fail(kNoAnswerInTime);
  if (rc == CURLE_COULDNT_CONNECT) {
    long err = 0;
    curl_easy_getinfo(e.p, CURLINFO_OS_ERRNO, &err);
    return base::Fail(std::string("connect: ") + (err != 0 ? std::strerror(static_cast<int>(err)) : why));
  }
  if (rc == CURLE_OK && !got.headEnded) got.bad = "closed in the head";
  if (rc != CURLE_OK || !got.bad.empty()) {
    std::string detail = !got.bad.empty() ? got.bad : why[0] != 0 ? why : curl_easy_strerror(rc);
    return base::Fail(base::Error(kBadAnswer, std::string(kBadAnswer.text) + ": " + detail));
  }
  long status = 0;
  curl_easy_getinfo(e.p, CURLINFO_RESPONSE_CODE, &status);
  got.answer.status = static_cast<int>(status);
  return std::move(got.answer);
}

}  // namespace

base::Result<ClientAnswer> LoopbackSend(int port, const ClientRequest& request, std::chrono::milliseconds timeout) {
  auto a = exchange(port, request, timeout);
  if (!a) return base::Fail(request.method + " 127.0.0.1:" + std::to_string(port) + request.target, a.error());
  return a;
}

base::Result<ClientAnswer> LoopbackRequest(std::string_view method, int port, std::string_view path,
                                           const ClientHeaders& headers, std::chrono::milliseconds timeout) {
  ClientRequest req{std::string(method), std::string(path), headers, ""};
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/octet-stream");
  return LoopbackSend(port, req, timeout);
}

}  // namespace pel::web
