/*
 * Builds requests in memory and reads headers back from responses, so handlers can be tested
 * without a socket. MakeRequest supplies the Host and Content-Length a client would normally send,
 * unless the caller passes its own.
 */
#pragma once
// Test helpers: requests built as the server would hand them over. For tests only (the
// logger's records are captured with testsupport/log_capture.h).

#include <string>
#include <utility>
#include <vector>

#include "service/init/httpserver/handler.h"

namespace kesto::webtest {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline httpserver::Request MakeRequest(const std::string& method, const std::string& target,
                                       const Headers& headers = {}, std::string body = {},
                                       std::string peer = "10.1.2.3:40000") {
  httpserver::Request r;
  r.message.method_string(method);
  r.message.target(target);
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  r.message.version(11);
  bool has_length = false;
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    r.message.insert(k, v);
    // Transfer-Encoding counts as well, because a message framed by it must not also carry a
    // Content-Length.
    if (boost::beast::iequals(k, "Content-Length") || boost::beast::iequals(k, "Transfer-Encoding"))
      has_length = true;
    if (boost::beast::iequals(k, "Host")) has_host = true;
  }
  if (!has_host) r.message.set(boost::beast::http::field::host, "svc.local:8080");
  if (!body.empty() && !has_length)
    r.message.set(boost::beast::http::field::content_length, std::to_string(body.size()));
  r.message.body() = std::move(body);
  r.remote_addr = std::move(peer);
  return r;
}

inline std::string Header(const httpserver::Response& res, const std::string& name) {
  auto it = res.find(name);
  return it == res.end() ? std::string() : std::string(it->value());
}

}  // namespace kesto::webtest
