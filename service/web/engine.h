#pragma once
// The HTTP engine: routes (static paths and one trailing catch-all "*name" segment) with
// route groups, a global middleware chain, the unmatched-route and wrong-method handlers,
// trailing-slash redirects. It implements httpserver::HttpHandler; it is filled at start-up
// and read-only afterwards, so ServeHTTP may run on many threads at once.
//
//   web::Engine app;
//   app.Use(middleware...);
//   auto g = app.Group("/kesto-server");
//   g.POST("/tankCapacity/upload", handler);
//   app.NoRoute(handler); app.NoMethod(handler);

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/httpserver/handler.h"
#include "service/web/context.h"

namespace kesto::web {

class Engine;

class RouterGroup {
 public:
  RouterGroup Group(std::string_view relative_path, HandlersChain handlers = {}) const;
  void Use(HandlerFunc middleware);
  void Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers) const;
  void GET(std::string_view relative_path, HandlerFunc handler) const {
    Handle("GET", relative_path, {std::move(handler)});
  }
  void POST(std::string_view relative_path, HandlerFunc handler) const {
    Handle("POST", relative_path, {std::move(handler)});
  }
  void PUT(std::string_view relative_path, HandlerFunc handler) const {
    Handle("PUT", relative_path, {std::move(handler)});
  }
  void DELETE(std::string_view relative_path, HandlerFunc handler) const {
    Handle("DELETE", relative_path, {std::move(handler)});
  }
  const std::string& BasePath() const { return base_path_; }

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string base_path, HandlersChain handlers)
      : engine_(engine), base_path_(std::move(base_path)), handlers_(std::move(handlers)) {}
  Engine* engine_;
  std::string base_path_;
  HandlersChain handlers_;
};

// One registered route, for listings.
struct RouteInfo {
  std::string method;
  std::string path;
  std::size_t handlers = 0;  // middleware and handlers of the route
};

class Engine : public httpserver::HttpHandler {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global middleware, run for every request (routes, unmatched routes, wrong methods).
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string_view relative_path, HandlersChain handlers = {});
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);
  void GET(std::string_view path, HandlerFunc handler) { Handle("GET", path, {std::move(handler)}); }
  void POST(std::string_view path, HandlerFunc handler) { Handle("POST", path, {std::move(handler)}); }

  // The final handler for paths without a route / with routes of other methods only. Both
  // run after the global middleware. Defaults: plain 404 / 405.
  void NoRoute(HandlerFunc handler);
  void NoMethod(HandlerFunc handler);

  RequestSettings& Settings() { return settings_; }
  const std::vector<RouteInfo>& Routes() const { return routes_info_; }

  // Routes the request through the chain. Never throws: a failure that escapes every
  // middleware is answered with 500.
  void ServeHTTP(httpserver::Request& req, httpserver::Response& res) override;
  // True for requests that no route of their method takes (unknown paths, wrong methods,
  // trailing-slash redirects, malformed targets): the global middleware and the 404/405
  // answers work from memory. Routes' own handlers are never assumed quick.
  bool AnswersAtOnce(const httpserver::Request& req) const override;
  // Answers a request whose body the server refused through the global middleware (traced,
  // logged), with RefusalError of the refusal's status in the JSON envelope, and
  // "Connection: close".
  void ServeRefused(httpserver::Request& req, httpserver::Response& res, httpserver::Refusal why) override;

 private:
  friend class RouterGroup;
  struct Route {
    std::string path;        // without the catch-all segment
    std::string catch_all;   // parameter name of a trailing "*name", or empty
    HandlersChain handlers;  // global middleware + route handlers
  };
  struct Match {
    const Route* route = nullptr;
    bool tsr = false;  // differs only by a trailing slash
  };
  static Match Lookup(const std::vector<Route>& routes, const std::string& path);
  HandlersChain Combine(const HandlersChain& handlers) const;
  void Serve(Context& c);
  void Run(Context& c, const HandlersChain* chain);

  std::vector<std::pair<std::string, std::vector<Route>>> trees_;  // per method
  HandlersChain global_;
  HandlerFunc no_route_;
  HandlerFunc no_method_;
  HandlersChain no_route_chain_;   // global middleware + no_route_
  HandlersChain no_method_chain_;  // global middleware + no_method_
  HandlersChain refused_chain_;    // global middleware + the refusal answer
  void RebuildErrorChains();
  RequestSettings settings_;
  std::vector<RouteInfo> routes_info_;
};

}  // namespace kesto::web
