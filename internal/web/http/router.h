#pragma once
// The pattern router: "METHOD /path" patterns, where a path ending in "/" covers
// its subtree and "{name}" stands for one segment. GET also answers HEAD; the
// most specific matching path wins; a path matched only by other methods' patterns
// answers 405 with Allow.

#include <string>
#include <string_view>
#include <vector>

#include "internal/web/http/http.h"

namespace pel::web {

class Router {
 public:
  // Adds a pattern such as "GET /api/chat" or "GET /media/{sha}". Registering the
  // same pattern twice is a programming fault and aborts.
  void Handle(std::string_view pattern, HandlerFunc h);
  // The patterns in registration order.
  std::vector<std::string> Patterns() const;

  // Routes the request. On a header-only pass (Request::HeadersOnly) a request
  // that would reach a handler is only marked deferred.
  void Serve(Response& w, const Request& r) const;
  // The router as a handler; it must outlive the handler.
  HandlerFunc AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segs;  // path segments; a trailing "" marks a subtree
    bool subtree = false;
    HandlerFunc h;
  };
  // Whether the route takes the path; fills the wildcard values.
  static bool match(const Route& rt, const std::vector<std::string_view>& segs, bool trailingSlash,
                    std::map<std::string, std::string>* values);
  static bool moreSpecific(const Route& a, const Route& b);
  std::vector<Route> routes_;
};

}  // namespace pel::web
