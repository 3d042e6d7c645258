#pragma once
// Test helpers: requests built as the server would hand them over, and captured log records.
// For tests only.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "service/init/httpserver/handler.h"
#include "service/logger/logger.h"

namespace kesto::webtest {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline httpserver::Request MakeRequest(const std::string& method, const std::string& target,
                                       const Headers& headers = {}, std::string body = {},
                                       std::string peer = "10.1.2.3:40000") {
  httpserver::Request r;
  r.message.method_string(method);
  r.message.target(target);
  r.message.version(11);
  bool has_length = false;
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    r.message.insert(k, v);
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

// Captures records in JSON form for the life of the object (level 6: everything).
class LogCapture {
 public:
  LogCapture() {
    old_ = logger::Output();
    logger::SetOutput(writer_);
    logger::SetFormatter("json");
    logger::SetLevel(logger::kTrace);
  }
  ~LogCapture() {
    logger::SetOutput(old_);
    logger::SetFormatter("text");
    logger::SetLevel(logger::kInfo);
  }
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : writer_->Records()) out.push_back(nlohmann::json::parse(r));
    return out;
  }
  // Records whose "msg" starts with `prefix`.
  std::vector<nlohmann::json> Find(const std::string& prefix) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "").rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  void Clear() { writer_->Clear(); }

 private:
  std::shared_ptr<logger::MemoryWriter> writer_ = std::make_shared<logger::MemoryWriter>();
  std::shared_ptr<logger::Writer> old_;
};

}  // namespace kesto::webtest
