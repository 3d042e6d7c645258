#pragma once
// multipart/form-data request bodies as browsers send them, for tests of form handling.
//
//   testsupport::MultipartBody form("XyZ");
//   form.Field("tankNumber", "T01").File("tankCapacity", "t.csv", table, "text/csv");
//   auto req = MakeRequest("POST", path, {{"Content-Type", form.ContentType()}}, form.Body());

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto::testsupport {

class MultipartBody {
 public:
  explicit MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

  // One part: `Content-Disposition: form-data; name="<name>"`, then `; filename="<filename>"`
  // when one is given and a `Content-Type` line when one is given. Nothing is escaped: a test
  // may pass any bytes it wants to see arrive.
  MultipartBody& Part(std::string_view name, std::string_view filename, std::string_view content,
                      std::string_view content_type = {});
  MultipartBody& Field(std::string_view name, std::string_view value) { return Part(name, {}, value); }
  MultipartBody& Fields(const std::vector<std::pair<std::string, std::string>>& fields);
  MultipartBody& File(std::string_view name, std::string_view filename, std::string_view content,
                      std::string_view content_type = {}) {
    return Part(name, filename, content, content_type);
  }

  // "multipart/form-data; boundary=<boundary>"
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  // The parts so far and the closing delimiter.
  std::string Body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

 private:
  std::string boundary_;
  std::string parts_;
};

}  // namespace kesto::testsupport
