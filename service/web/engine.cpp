/*
 * Builds handler chains at start-up and then answers each request by running one of them or, for a
 * few cases, by replying directly. A route's chain is fixed when it is registered, from the global
 * middleware present at that moment, while the 404, 405 and refusal chains are rebuilt on each
 * change. When serving, Run passes a request to Serve, which looks its path up among the routes of
 * its method and gives the context a pointer to the chosen chain. Those pointers lead into the
 * engine's own vectors, so registration must be over before serving starts.
 */
#include "service/web/engine.h"

#include <exception>

#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"
#include "service/web/web.h"

namespace kesto::web {

namespace {

// Adds a slash at the seam when neither side has one and drops one when both do: "/a" with "b" and
// "/a/" with "/b" both give "/a/b". An empty relative path returns the base as it is; an empty
// base still gets a leading slash.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/' && relative.front() == '/') out.pop_back();
  if ((out.empty() || out.back() != '/') && relative.front() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

// Serve sets the 404 before the chain runs, so this text is written only if the middleware in
// front neither answered nor changed the status.
void DefaultNotFound(Context& c) {
  if (!c.Written() && c.StatusCode() == 404) c.Data(404, "text/plain", "404 page not found");
}

void DefaultNoMethod(Context& c) {
  if (!c.Written() && c.StatusCode() == 405) c.Data(405, "text/plain", "405 method not allowed");
}

// Stands between the global middleware and a route's handlers: a request refused on the way
// (a body over the limit once decompressed, no memory for it) is answered here, after the
// middleware that trace and log it, and never reaches the handlers.
void RefusalGuard(Context& c) {
  if (const int* status = c.GetAs<int>(kRefusalKey)) ResError(c, RefusalError(*status));
}

void RefusedAnswer(Context& c) {
  // ServeRefused stores the status before it runs the chain; 500 covers a missing key.
  const int* status = c.GetAs<int>(kRefusalKey);
  ResError(c, RefusalError(status != nullptr ? *status : 500));
}

}  // namespace

// ---------- groups

RouterGroup RouterGroup::Group(std::string_view relative_path, HandlersChain handlers) const {
  // The group's chain is copied, so middleware added to the parent later does not reach a subgroup
  // that already exists.
  HandlersChain combined = handlers_;
  for (auto& h : handlers) combined.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_path_, relative_path), std::move(combined));
}

void RouterGroup::Use(HandlerFunc middleware) { handlers_.push_back(std::move(middleware)); }

void RouterGroup::Handle(std::string_view method, std::string_view relative_path,
                         HandlersChain handlers) const {
  HandlersChain combined = handlers_;
  for (auto& h : handlers) combined.push_back(std::move(h));
  // Only the group's own chain is passed on; the engine puts the global middleware in front of it.
  engine_->Handle(method, JoinPaths(base_path_, relative_path), std::move(combined));
}

// ---------- engine

Engine::Engine() : no_route_(DefaultNotFound), no_method_(DefaultNoMethod) { RebuildErrorChains(); }

void Engine::Use(HandlerFunc middleware) {
  global_.push_back(std::move(middleware));
  RebuildErrorChains();
}

// These chains hold copies of the global middleware and the final handlers, so each setter that
// changes either must call this, or requests would still run the old ones.
void Engine::RebuildErrorChains() {
  no_route_chain_ = Combine({no_route_});
  no_method_chain_ = Combine({no_method_});
  refused_chain_ = Combine({RefusedAnswer});
}

RouterGroup Engine::Group(std::string_view relative_path, HandlersChain handlers) {
  return RouterGroup(this, JoinPaths("", relative_path), std::move(handlers));
}

HandlersChain Engine::Combine(const HandlersChain& handlers) const {
  HandlersChain out = global_;
  out.insert(out.end(), handlers.begin(), handlers.end());
  return out;
}

void Engine::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  Route r;
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  auto star = p.find("/*");
  if (star != std::string::npos) {
    r.catch_all = p.substr(star + 2);
    r.path = p.substr(0, star + 1);
  } else {
    r.path = p;
  }
  // Routes take the global middleware installed before them.
  routes_info_.push_back(RouteInfo{std::string(method), p, Combine(handlers).size()});
  handlers.insert(handlers.begin(), RefusalGuard);
  r.handlers = Combine(handlers);
  for (auto& [m, routes] : trees_) {
    if (m == method) {
      routes.push_back(std::move(r));
      return;
    }
  }
  trees_.emplace_back(std::string(method), std::vector<Route>{});
  trees_.back().second.push_back(std::move(r));
}

void Engine::NoRoute(HandlerFunc handler) {
  no_route_ = std::move(handler);
  RebuildErrorChains();
}

void Engine::NoMethod(HandlerFunc handler) {
  no_method_ = std::move(handler);
  RebuildErrorChains();
}

// Routes are tried in registration order and the first full match wins, so a catch-all registered
// earlier hides a later static path below it. A slash-only difference is just remembered, because
// a later route may still match fully, and a full match clears it.
Engine::Match Engine::Lookup(const std::vector<Route>& routes, const std::string& path) {
  Match m;
  for (const Route& r : routes) {
    if (r.catch_all.empty()) {
      if (path == r.path) {
        m.route = &r;
        m.tsr = false;
        return m;
      }
      // Path "/a" against route "/a/" is one character shorter and otherwise equal; the branch
      // after it handles "/a/" against "/a".
      if (path.size() + 1 == r.path.size() && r.path.back() == '/' &&
          r.path.compare(0, path.size(), path) == 0) {
        m.tsr = true;
      } else if (r.path.size() + 1 == path.size() && path.back() == '/' &&
                 path.compare(0, r.path.size(), r.path) == 0) {
        m.tsr = true;
      }
    } else {
      // The stored prefix ends in a slash, so "/s/" takes "/s/" and "/s/x" but not "/sx". A bare
      // "/s" is only a redirect candidate.
      if (path.size() >= r.path.size() && path.compare(0, r.path.size(), r.path) == 0) {
        m.route = &r;
        m.tsr = false;
        return m;
      }
      if (path.size() + 1 == r.path.size() && r.path.compare(0, path.size(), path) == 0) m.tsr = true;
    }
  }
  return m;
}

void Engine::Serve(Context& c) {
  const std::string& method = c.Method();
  const std::string& path = c.Path();
  for (const auto& [m, routes] : trees_) {
    if (m != method) continue;
    Match match = Lookup(routes, path);
    if (match.route != nullptr) {
      c.SetRouted(true);
      if (!match.route->catch_all.empty()) {
        // The prefix is cut off with its slash, which is then put back: "/s/index.html" under
        // "/s/" gives "/index.html", and "/s/" alone gives "/".
        c.SetParam(match.route->catch_all, "/" + path.substr(match.route->path.size()));
      }
      c.SetHandlers(&match.route->handlers);
      c.Next();
      return;
    }
    if (match.tsr && method != "CONNECT" && path != "/") {
      // Redirect to the route's own path: 301 for GET, 307 (method and body kept) otherwise.
      std::string_view target = c.RequestURI();
      // The request's own text is preferred because it keeps the percent-encoding that the parsed
      // path may have lost. An absolute-form target does not start with a slash and falls back to
      // the path. "/a/upload/?x=1" loses its slash and becomes "/a/upload?x=1".
      std::string_view raw = target.substr(0, target.find('?'));
      std::string location = (!raw.empty() && raw.front() == '/') ? std::string(raw) : path;
      if (location.size() > 1 && location.back() == '/') {
        location.pop_back();
      } else {
        location.push_back('/');
      }
      if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
      c.Redirect(method == "GET" ? 301 : 307, location);
      // No chain has been set here, so a redirect does not run the global middleware.
      return;
    }
    // Handle keeps one entry per method, so no later entry can match.
    break;
  }
  // A route of another method for this path: 405.
  std::string allow;
  for (const auto& [m, routes] : trees_) {
    if (m == method) continue;
    // Only full matches count: a path that differs by a slash from another method's route ends as
    // 404.
    if (Lookup(routes, path).route != nullptr) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
  }
  if (!allow.empty()) {
    c.Header("Allow", allow);
    // The status and Allow header are set before the chain runs, so middleware and the final
    // handler can see or replace them.
    c.Status(405);
    c.SetHandlers(&no_method_chain_);
  } else {
    c.Status(404);
    c.SetHandlers(&no_route_chain_);
  }
  c.Next();
}

// Uses the same Lookup as Serve, so both agree on whether a route takes the request. A malformed
// target returns true because Run answers it with 400.
bool Engine::AnswersAtOnce(const httpserver::Request& req) const {
  // Bodies are decompressed only for requests a route takes, so the others cost no more
  // with a body than without.
  std::string path;
  const auto& target = req.message.target();
  if (!ParseRequestTarget(std::string_view(target.data(), target.size()), path, nullptr)) return true;
  const auto method = req.message.method_string();
  for (const auto& [m, routes] : trees_) {
    if (m == std::string_view(method.data(), method.size())) return Lookup(routes, path).route == nullptr;
  }
  return true;
}

void Engine::ServeRefused(httpserver::Request& req, httpserver::Response& res, httpserver::Refusal why) {
  Context c(req, res, &settings_);
  c.Set(kRefusalKey, static_cast<int>(why));
  Run(c, &refused_chain_);
  // Set after Run, since its failure branches clear the headers and would drop this one.
  res.set(boost::beast::http::field::connection, "close");
}

void Engine::ServeHTTP(httpserver::Request& req, httpserver::Response& res) {
  Context c(req, res, &settings_);
  Run(c, nullptr);
}

// The chain given, or the one routing picks; failures that escape it are answered with 500.
void Engine::Run(Context& c, const HandlersChain* chain) {
  auto& res = c.Response();
  try {
    if (chain != nullptr) {
      c.SetHandlers(chain);
      c.Next();
      return;
    }
    // Answered before routing, so malformed targets do not pass through the middleware.
    if (!c.TargetValid()) {
      c.Data(400, "text/plain; charset=utf-8", "400 Bad Request: malformed request target");
      c.Header("Connection", "close");
      return;
    }
    Serve(c);
  } catch (const std::exception& e) {
    // Only reached when no recovery middleware stands in front of the failing code.
    logger::WithContext(c.Ctx()).Errorf("[panic]: {}", logtext::Clip(e.what()));
    // Removes headers the failed handler had already set; the body is replaced below.
    res.clear();
    res.result(500);
    res.set(boost::beast::http::field::content_type, "application/json; charset=utf-8");
    res.body() = R"({"code":500,"message":"服务器发生错误"})";
  } catch (...) {
    logger::WithContext(c.Ctx()).Errorf("[panic]: {}", "unknown exception");
    res.clear();
    res.result(500);
    res.set(boost::beast::http::field::content_type, "application/json; charset=utf-8");
    res.body() = R"({"code":500,"message":"服务器发生错误"})";
  }
}

}  // namespace kesto::web
