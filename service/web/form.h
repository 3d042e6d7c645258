#pragma once
// A parsed multipart form: text values in memory; file parts in memory while the form's
// memory budget lasts, beyond it in temporary files owned by the form and removed when the
// form is destroyed (also when parsing fails half-way).

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/errors/error.h"
#include "service/web/multipart.h"

namespace kesto::web {

struct FormLimits {
  // File bytes kept in memory for the whole form; the rest goes to temporary files.
  std::int64_t max_memory = 32 << 20;
  // Text values may take max_memory plus this much in total.
  std::int64_t max_value_extra = 10 << 20;
  // Directory for temporary files; empty: the system's (TMPDIR or /tmp).
  std::string temp_dir;
};

// One uploaded file part.
class FormFile {
 public:
  FormFile() = default;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;
  ~FormFile();  // removes the temporary file, if any

  const std::string& Filename() const { return filename_; }  // base name as sent
  const PartHeader& Header() const { return header_; }
  std::int64_t Size() const { return size_; }
  bool InMemory() const { return temp_path_.empty(); }
  const std::string& TempPath() const { return temp_path_; }  // empty when in memory

  // The content of a part kept in memory, without a copy (empty for a spilled part: read it
  // with Open).
  std::string_view Content() const { return content_; }
  // The whole content.
  Error ReadAll(std::string& out) const;
  // A stream over the content (a file stream for spilled parts).
  Error Open(std::unique_ptr<std::istream>& out) const;

 private:
  friend class FormBuilder;
  std::string filename_;
  PartHeader header_;
  std::int64_t size_ = 0;
  std::string content_;    // in memory
  std::string temp_path_;  // spilled to disk
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, std::vector<std::unique_ptr<FormFile>>, std::less<>> files;

  // First value / first file of `name`, or nullptr.
  const std::string* Value(std::string_view name) const;
  const FormFile* File(std::string_view name) const;
};

// Parses a whole multipart body with `boundary`. On error `form` is left empty and every
// temporary file made so far is removed. Errors are the parser's, plus
// "multipart: message too large" when text values exceed their budget and the file system's
// text when a temporary file cannot be written.
Error ReadMultipartForm(std::string_view body, const std::string& boundary, const FormLimits& limits,
                        MultipartForm& form);

}  // namespace kesto::web
