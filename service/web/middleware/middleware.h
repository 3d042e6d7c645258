#pragma once
// The request middleware of the shared service library. Each factory returns a handler that
// does its work, runs the rest of the chain (c.Next()) and may act again afterwards.
//
// Install order used by the service: Trace, CopyBody, Logger (these three limited by
// AllowPathPrefixNoSkipper to the service's own paths), Recovery, CrossSite, CORS, Gzip.

#include <functional>
#include <string>
#include <vector>

#include "service/config/sections.h"
#include "service/errors/errors.h"
#include "service/util/errors/error.h"
#include "service/web/context.h"

namespace kesto::web::middleware {

// True means: the middleware leaves this request alone.
using SkipperFunc = std::function<bool(const Context&)>;

// True as soon as one skipper says true; false when none does or there are none.
bool SkipHandler(const Context& c, const std::vector<SkipperFunc>& skippers);
// Skips every request whose URL path does not start with one of `prefixes` (byte-wise).
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);
// Skips every request whose URL path starts with one of `prefixes`.
SkipperFunc AllowPathPrefixSkipper(std::vector<std::string> prefixes);

// Trace id from "X-Request-Id" or a new one; stored in the logging context and sent back as
// "X-Trace-Id" before the handlers run.
HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers = {});

// The default body limit: 64 MiB.
inline constexpr std::int64_t kDefaultMaxContentLength = 64LL << 20;

// Takes the request body and gives the handlers a shared copy, also stored as
// "service/req-body". When "Content-Encoding" is exactly "gzip" and a route takes the request,
// the body is decompressed (a body that is no gzip stream is kept as received; a broken
// stream keeps what was decompressed before the fault), its decompressed size held in the
// server's body budget first. Refused — the route's handlers do not run, the engine answers
// in the JSON envelope after the rest of the middleware — are a body over MaxContentLength
// (0 or less: 64 MiB), as received or decompressed (413 "请求体超过长度限制"), and a body the
// budget has no room for (503 "服务器繁忙，请稍后再试").
HandlerFunc CopyBodyMiddleware(const config::HTTP& http, std::vector<SkipperFunc> skippers = {});

// Writes one info record per request: "[http] %s-%s-%s-%d(%dms)" (path, method, client
// address, status, elapsed ms) with the tag "__request__" and the fields "ip", "method",
// "url", "proto", "header" (Authorization, Proxy-Authorization and Cookie masked),
// "user_agent", "content_length", "body", "res_status", "res_length", "res_body", "user_id".
// Bodies are logged only when at most MaxLoggerLength bytes, and never for multipart uploads.
HandlerFunc LoggerMiddleware(const config::HTTP& http, std::vector<SkipperFunc> skippers = {});

// Catches every exception raised by the rest of the chain: error record "[panic]: %v" with a
// "stack" field, and the answer 500 {"code":500,"message":"服务器发生错误"}. The stack of the
// code that threw is gone once the exception is caught; the "stack" field holds what is still
// known: the exception's type and message ("std::runtime_error: boom").
HandlerFunc RecoveryMiddleware();

// Cross-origin handling. Fails for an empty AllowOrigins and for an origin without "*" that
// does not begin with "http://" or "https://".
Error CORSMiddleware(const config::CORS& cors, HandlerFunc& out);

// Refuses what a browser sends on behalf of a page the operator did not name.
//
// First, every request a browser sends (one carrying "Origin" or any "Sec-Fetch-*" header),
// whatever its method, whose "Host" — port stripped, an IPv6 literal in brackets — is neither
// an IP literal, nor "localhost", nor one of HTTP.AllowedHosts (matched without regard to
// case; "*" turns this check off). A page on a site whose name is made to resolve to the
// service's address (DNS rebinding) is the service's own origin in the browser's eyes and
// could otherwise read and change everything; the name it uses is never one the operator
// listed. Refused: 403 {"code":403,"message":"跨站请求被拒绝"} and a warning record
// "拒绝未列入 HTTP.AllowedHosts 的主机名: …" naming method, path, Host and Origin, at most one
// every 10 s per middleware (it counts the refusals since the previous one).
//
// Then state-changing requests (every method but GET, HEAD and OPTIONS) that a browser sends
// on behalf of a page of another site, so that a page elsewhere cannot make a visitor's
// browser upload or change anything (a multipart POST needs no preflight):
//   - an "Origin" header that is neither the service's own origin ("http://" or "https://"
//     followed by the request's "Host") nor, with CORS enabled, one of CORS.AllowOrigins ("*"
//     allows every origin);
//   - no "Origin" and "Sec-Fetch-Site: cross-site".
// Refused: 403 {"code":403,"message":"跨站请求被拒绝"} (the route does not run) and a warning
// record "拒绝跨站请求: …" naming method, path, Origin and Sec-Fetch-Site.
//
// Requests without "Origin" and "Sec-Fetch-*" headers (curl, the platform's services) pass
// both checks unchanged.
extern const errors::ResponseError ErrCrossSite;
HandlerFunc CrossSiteMiddleware(const config::CORS& cors, const config::HTTP& http);

// Gzip answer compression (level 9) with the exclusions of the GZIP section.
HandlerFunc GzipMiddleware(const config::GZIP& gzip);
// Whether an answer to this request is compressed under `gzip`'s exclusions.
bool ShouldCompress(const Context& c, const config::GZIP& gzip);

}  // namespace kesto::web::middleware
