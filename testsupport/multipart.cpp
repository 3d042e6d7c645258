/*
 * Builds a form body by appending to parts_, one delimiter, header block and content per part;
 * returning *this lets calls be chained.
 */
#include "testsupport/multipart.h"

namespace kesto::testsupport {

MultipartBody& MultipartBody::Part(std::string_view name, std::string_view filename, std::string_view content,
                                   std::string_view content_type) {
  parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"";
  parts_ += name;
  parts_ += "\"";
  if (!filename.empty()) {
    parts_ += "; filename=\"";
    parts_ += filename;
    parts_ += "\"";
  }
  parts_ += "\r\n";
  if (!content_type.empty()) {
    parts_ += "Content-Type: ";
    parts_ += content_type;
    parts_ += "\r\n";
  }
  parts_ += "\r\n";
  parts_ += content;
  // This CRLF belongs to the delimiter that follows, not to the content, so Body() can add the
  // closing delimiter right after it.
  parts_ += "\r\n";
  return *this;
}

MultipartBody& MultipartBody::Fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) Field(name, value);
  return *this;
}

}  // namespace kesto::testsupport
