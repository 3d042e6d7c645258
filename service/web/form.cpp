/*
 * Turns a multipart body into named values and files, keeping file contents in memory while a
 * shared budget lasts and moving larger ones to temporary files. ReadMultipartForm feeds the body
 * to a parser that calls back into FormBuilder, where the start of a part decides its kind, its
 * data is collected, and its end moves the result into the form. Each FormFile owns its temporary
 * file and removes it on destruction, so dropping the form or the builder also clears the disk.
 * After an error the form is left empty.
 */
#include "service/web/form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/web/mime.h"

namespace kesto::web {

namespace {

// The last element of a path as sent by the client ("C:\\x\\a.csv" stays whole, as it
// holds no "/"): the name without folders, never empty or a folder.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  if (name.empty()) return ".";
  return std::string(name);
}

// Reads errno, so call it right after the failed system call, before anything else can overwrite
// it.
Error ErrnoError(const std::string& op, const std::string& path) {
  return Error::New(op + " " + path + ": " + std::strerror(errno));
}

}  // namespace

FormFile::~FormFile() {
  // The path is set only once Spill has created a file, so a part held in memory has nothing to
  // remove.
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Error FormFile::ReadAll(std::string& out) const {
  if (InMemory()) {
    out = content_;
    return Error();
  }
  std::ifstream in(temp_path_, std::ios::binary);
  if (!in) return Error::New("open " + temp_path_ + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New("read " + temp_path_ + ": input/output error");
  out = std::move(ss).str();
  return Error();
}

Error FormFile::Open(std::unique_ptr<std::istream>& out) const {
  if (InMemory()) {
    // The stream gets its own copy of the content. A stream on a temporary file stays readable
    // even after the FormFile unlinks it, as POSIX keeps the data until the last descriptor
    // closes.
    out = std::make_unique<std::istringstream>(content_);
    return Error();
  }
  auto f = std::make_unique<std::ifstream>(temp_path_, std::ios::binary);
  if (!*f) return Error::New("open " + temp_path_ + ": " + std::strerror(errno));
  out = std::move(f);
  return Error();
}

// Gives the first of several values with the same name, or null if there is none. The pointer
// leads into the form and ends with it.
const std::string* MultipartForm::Value(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

const FormFile* MultipartForm::File(std::string_view name) const {
  auto it = files.find(name);
  if (it == files.end() || it->second.empty()) return nullptr;
  return it->second.front().get();
}

// Collects the parts of one form, spilling file parts to temporary files once the memory
// budget is spent.
class FormBuilder : public MultipartHandler {
 public:
  // File contents and plain values draw on separate budgets. Both limits and form are held by
  // reference and must outlive the builder.
  FormBuilder(const FormLimits& limits, MultipartForm& form)
      : limits_(limits),
        form_(form),
        file_memory_left_(limits.max_memory),
        value_bytes_left_(limits.max_memory + limits.max_value_extra) {}
  ~FormBuilder() override { CloseFd(); }

  Error OnPartBegin(const PartHeader& header) override {
    kind_ = Kind::kSkip;
    name_.clear();
    value_.clear();
    file_.reset();
    std::string disposition;
    std::map<std::string, std::string> params;
    std::string cd = header.Get("Content-Disposition");
    // A part without a readable form-data disposition or a name is skipped rather than failing the
    // whole form: kind_ is still kSkip, so its bytes are dropped.
    if (cd.empty() || ParseMediaType(cd, disposition, params) || disposition != "form-data") return Error();
    auto name = params.find("name");
    if (name == params.end() || name->second.empty()) return Error();
    name_ = name->second;
    auto filename = params.find("filename");
    // An empty filename counts as none, so such a part is stored under values, not files.
    if (filename == params.end() || filename->second.empty()) {
      kind_ = Kind::kValue;
      return Error();
    }
    kind_ = Kind::kFile;
    file_ = std::make_unique<FormFile>();
    file_->filename_ = BaseName(filename->second);
    file_->header_ = header;
    return Error();
  }

  Error OnPartData(std::string_view data) override {
    switch (kind_) {
      case Kind::kSkip:
        return Error();
      case Kind::kValue:
        // The budget is shared by all value parts and checked before appending: with 100 bytes
        // left, a piece of 101 is refused and nothing of it is kept.
        if (static_cast<std::int64_t>(data.size()) > value_bytes_left_) {
          return Error::New("multipart: message too large");
        }
        value_bytes_left_ -= static_cast<std::int64_t>(data.size());
        value_.append(data);
        return Error();
      case Kind::kFile:
        return FileData(data);
    }
    return Error();
  }

  Error OnPartEnd() override {
    if (kind_ == Kind::kValue) {
      form_.values[name_].push_back(std::move(value_));
    } else if (kind_ == Kind::kFile) {
      // An open descriptor means the part was spilled. It is closed before the file enters the
      // form, so a failed close is reported and the file stays with the builder for removal.
      if (fd_ >= 0) {
        if (::close(fd_) != 0) {
          fd_ = -1;
          return ErrnoError("close", file_->temp_path_);
        }
        fd_ = -1;
      } else {
        // Only parts kept in memory use up the budget. With 100 bytes, a file of 60 leaves 40, a
        // file of 50 then spills and still leaves 40, and one of 30 fits.
        file_memory_left_ -= file_->size_;
      }
      form_.files[name_].push_back(std::move(file_));
    }
    kind_ = Kind::kSkip;
    value_.clear();
    return Error();
  }

 private:
  enum class Kind { kSkip, kValue, kFile };

  Error FileData(std::string_view data) {
    // The new piece is counted before the check, so the part spills before memory would pass the
    // budget. Once a descriptor is open, later pieces go straight to the file.
    file_->size_ += static_cast<std::int64_t>(data.size());
    if (fd_ < 0 && file_->size_ <= file_memory_left_) {
      file_->content_.append(data);
      return Error();
    }
    if (fd_ < 0) {
      if (Error err = Spill()) return err;
    }
    return WriteAll(data);
  }

  // Moves the part's bytes so far into a new temporary file; the rest follows there.
  Error Spill() {
    std::filesystem::path dir;
    if (!limits_.temp_dir.empty()) {
      dir = limits_.temp_dir;
    } else {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec);
      if (ec) dir = "/tmp";
    }
    // mkostemp replaces the X characters in place, so tmpl then holds the real name. O_CLOEXEC
    // keeps the descriptor from programs started through exec.
    std::string tmpl = (dir / "multipart-XXXXXX").string();
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return ErrnoError("open", tmpl);
    // Stored before the first write, so the file is removed even if that write fails.
    file_->temp_path_ = tmpl;  // from here on the FormFile removes it
    // The held bytes must reach the file before FileData writes the current piece, or the content
    // would be out of order.
    std::string held = std::move(file_->content_);
    file_->content_.clear();
    return WriteAll(held);
  }

  Error WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", file_->temp_path_);
      }
      // write may take fewer bytes than asked, so the loop goes on with the remainder.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Error();
  }

  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const FormLimits& limits_;
  MultipartForm& form_;
  std::int64_t file_memory_left_;
  std::int64_t value_bytes_left_;
  Kind kind_ = Kind::kSkip;
  std::string name_;
  std::string value_;
  std::unique_ptr<FormFile> file_;
  int fd_ = -1;
};

Error ReadMultipartForm(std::string_view body, const std::string& boundary, const FormLimits& limits,
                        MultipartForm& form) {
  // Results of an earlier read are dropped first, along with their temporary files.
  form.values.clear();
  form.files.clear();
  Error err;
  {
    FormBuilder builder(limits, form);
    MultipartParser parser(boundary, builder);
    // Fed in slices so the parser's own buffer stays small for large bodies.
    constexpr std::size_t kSlice = 64 * 1024;
    // substr shortens the last slice: a body of 150000 bytes is fed as 65536, 65536 and 18928. The
    // loop stops at the first error, which is the one returned.
    for (std::size_t off = 0; off < body.size() && !err; off += kSlice) {
      err = parser.Feed(body.substr(off, kSlice));
    }
    if (!err) err = parser.Finish();
  }  // an unfinished part (and its temporary file) goes with the builder
  // Parts completed before the error are dropped too, so callers never see half a form.
  if (err) {
    form.values.clear();
    form.files.clear();
  }
  return err;
}

}  // namespace kesto::web
