#include "internal/web/http/router.h"

#include <cstdlib>
#include <set>

namespace pel::web {
namespace {

std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return out;
  size_t i = 0;
  while (true) {
    size_t slash = p.find('/', i);
    out.push_back(p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

bool isWild(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

void Router::Handle(std::string_view pattern, HandlerFunc h) {
  size_t sp = pattern.find(' ');
  if (sp == std::string_view::npos || pattern.substr(sp + 1).empty() || pattern[sp + 1] != '/') std::abort();
  for (const auto& rt : routes_)
    if (rt.pattern == pattern) std::abort();
  Route rt;
  rt.method = std::string(pattern.substr(0, sp));
  rt.pattern = std::string(pattern);
  std::string_view path = pattern.substr(sp + 1);
  rt.subtree = path.back() == '/';
  for (auto s : splitPath(path)) rt.segs.emplace_back(s);
  rt.h = std::move(h);
  routes_.push_back(std::move(rt));
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const auto& rt : routes_) out.push_back(rt.pattern);
  return out;
}

bool Router::match(const Route& rt, const std::vector<std::string_view>& segs, bool trailingSlash,
                   std::map<std::string, std::string>* values) {
  if (rt.subtree) {
    // "/api/" covers "/api/" and everything below it, but not "/api".
    if (segs.size() < rt.segs.size()) return false;
    if (segs.size() == rt.segs.size() && !trailingSlash && !rt.segs.empty()) return false;
  } else {
    if (segs.size() != rt.segs.size() || trailingSlash) return false;
  }
  for (size_t i = 0; i < rt.segs.size(); ++i) {
    if (isWild(rt.segs[i])) {
      if (values) (*values)[rt.segs[i].substr(1, rt.segs[i].size() - 2)] = std::string(segs[i]);
    } else if (rt.segs[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

// An exact path before any subtree; between subtrees the deeper one; between
// exact paths the one with more literal segments.
bool Router::moreSpecific(const Route& a, const Route& b) {
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  int la = 0, lb = 0;
  for (const auto& s : a.segs) la += isWild(s) ? 0 : 1;
  for (const auto& s : b.segs) lb += isWild(s) ? 0 : 1;
  return la > lb;
}

void Router::Serve(Response& w, const Request& r) const {
  std::string clean = CleanPath(r.path, true);
  bool trailing = clean.size() > 1 && clean.back() == '/';
  auto segs = splitPath(clean);
  std::string_view method = r.method == "HEAD" ? std::string_view("GET") : std::string_view(r.method);
  const Route* best = nullptr;
  std::set<std::string> allowed;
  for (const auto& rt : routes_) {
    if (!match(rt, segs, trailing, nullptr)) continue;
    if (rt.method != method) {
      allowed.insert(rt.method);
      continue;
    }
    if (best == nullptr || moreSpecific(rt, *best)) best = &rt;
  }
  if (best == nullptr) {
    if (allowed.empty()) {
      PlainText(w, 404, "404 page not found");
      return;
    }
    std::string allow;
    for (const auto& m : allowed) {
      allow += (allow.empty() ? "" : ", ") + m;
      if (m == "GET") allow += ", HEAD";
    }
    w.SetHeader("Allow", allow);
    PlainText(w, 405, "Method Not Allowed");
    return;
  }
  if (r.HeadersOnly()) {
    w.deferred = true;
    return;
  }
  if (!best->segs.empty() && std::any_of(best->segs.begin(), best->segs.end(), isWild)) {
    Request withValues = r;
    match(*best, segs, trailing, &withValues.pathValues);
    best->h(w, withValues);
    return;
  }
  best->h(w, r);
}

HandlerFunc Router::AsHandler() const {
  return [this](Response& w, const Request& r) { Serve(w, r); };
}

}  // namespace pel::web
