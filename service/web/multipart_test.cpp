// The streaming multipart parser, the form reader with its temporary files, media types.
#include "service/web/multipart.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "service/web/context.h"
#include "service/web/form.h"
#include "service/web/mime.h"
#include "service/web/webtest.h"
#include "testsupport/multipart.h"

namespace kesto::web {
namespace {

// Records parser events as text: B(name) for a part's begin, data, E for its end.
class Recorder : public MultipartHandler {
 public:
  // Pieces are joined without a separator, so "hel" then "lo" records the same text as "hello" in
  // one piece. That lets one expected string serve every slice size.
  std::string events;
  Error OnPartBegin(const PartHeader& h) override {
    // Only this one header is recorded; a part without it would show as "B()".
    events += "B(" + h.Get("content-disposition") + ")";
    return Error();
  }
  Error OnPartData(std::string_view d) override {
    events.append(d);
    return Error();
  }
  Error OnPartEnd() override {
    events += "E";
    return Error();
  }
};

// Parses `body` fed in slices of `step` bytes (0: whole).
std::pair<std::string, std::string> Parse(const std::string& body, std::size_t step,
                                          const std::string& boundary = "b0") {
  Recorder rec;
  MultipartParser p(boundary, rec);
  Error err;
  // Step 0 has its own branch because the loop below would never advance with it.
  if (step == 0) {
    err = p.Feed(body);
  } else {
    // The loop stops at the first error so that a later call cannot replace it in err. substr
    // clamps the last slice: 10 bytes in steps of 7 give 7 and then 3. An empty body with a
    // nonzero step skips Feed altogether and reaches Finish directly.
    for (std::size_t i = 0; i < body.size() && !err; i += step)
      err = p.Feed(std::string_view(body).substr(i, step));
  }
  if (!err) err = p.Finish();
  // Events are returned on failure too, so a case can pin down what the handler had already
  // received when the parse broke.
  return {rec.events, err.message()};
}

TEST(MultipartParser, Cases) {
  // The second part carries a folded header, "X-Long: one" continued by " two". Its body holds two
  // near misses for the delimiter CRLF--b0: one followed by "x", and one cut short as CRLF--b.
  // Both must come out as data, and only the final CRLF--b0-- ends the part.
  const std::string two_parts =
      "--b0\r\nContent-Disposition: a\r\n\r\nhello\r\n--b0\r\nContent-Disposition: b\r\nX-Long: one\r\n "
      "two\r\n\r\n"
      "x\r\n--b0x \r\n--b\r\n--b0--\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string events;
    std::string error;
  };
  // The truncation cases differ in what was delivered first. Input cut inside a body still yields
  // its bytes, "B(a)hel", but no E. Input cut inside the headers yields no B, because a part is
  // announced only once its header block is complete. A full delimiter line closes the previous
  // part with E even though the parse then fails for want of the next one.
  const Case cases[] = {
      {"two parts, delimiter-like data kept", two_parts, "B(a)helloEB(b)x\r\n--b0x \r\n--bE", ""},
      {"bare LF lines", "--b0\nContent-Disposition: a\n\nv1\n--b0\nContent-Disposition: b\n\nv2\n--b0--\n",
       "B(a)v1EB(b)v2E", ""},
      {"preamble and epilogue",
       "junk line\r\n--b0 \t\r\nContent-Disposition: a\r\n\r\nv\r\n--b0--\r\nepilogue --b0\r\n", "B(a)vE",
       ""},
      {"close delimiter without line end", "--b0\r\nContent-Disposition: a\r\n\r\nv\r\n--b0--", "B(a)vE", ""},
      {"empty part body", "--b0\r\nContent-Disposition: a\r\n\r\n\r\n--b0--\r\n", "B(a)E", ""},
      {"form without parts", "--b0--\r\n", "", ""},
      {"no boundary at all", "just some text\r\nmore\r\n", "", "multipart: NextPart: EOF"},
      {"empty body", "", "", "multipart: NextPart: EOF"},
      {"truncated in body", "--b0\r\nContent-Disposition: a\r\n\r\nhel", "B(a)hel", "unexpected EOF"},
      {"truncated in headers", "--b0\r\nContent-Disposition: a\r\n", "", "unexpected EOF"},
      {"no close delimiter", "--b0\r\nContent-Disposition: a\r\n\r\nv\r\n--b0\r\n", "B(a)vE",
       "unexpected EOF"},
      {"ends right after a delimiter", "--b0\r\nContent-Disposition: a\r\n\r\nv\r\n--b0", "B(a)vE",
       "multipart: NextPart: EOF"},
      {"text after delimiter", "--b0\r\nContent-Disposition: a\r\n\r\nv\r\n--b0 junk\r\n", "B(a)vE",
       "multipart: expecting a new Part"},
      {"header without colon", "--b0\r\nbroken header\r\n\r\nv\r\n--b0--\r\n", "",
       "malformed MIME header line"},
      {"continuation first", "--b0\r\n folded\r\n\r\nv\r\n--b0--\r\n", "",
       "malformed MIME header initial line"},
      {"huge header", "--b0\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\nv\r\n--b0--\r\n", "",
       "multipart: part header too large"},
      {"huge header without line end", "--b0\r\nX-Big: " + std::string(20000, 'a'), "",
       "multipart: part header too large"},
  };
  for (const auto& tc : cases) {
    // The delimiter CRLF--b0 is 6 bytes long, so steps 1 and 3 always split it across Feed calls,
    // while step 7 drifts and cuts at varying places. All four runs must agree, which shows that
    // events and errors do not depend on how the input is sliced.
    for (std::size_t step : {0, 1, 3, 7}) {
      SCOPED_TRACE(std::string(tc.name) + " step " + std::to_string(step));
      auto [events, error] = Parse(tc.body, step);
      EXPECT_EQ(events, tc.events);
      EXPECT_EQ(error, tc.error);
    }
  }
}

TEST(MultipartParser, LimitsPartsAndBoundary) {
  std::string body;
  // One part more than kMaxParts, which is 1000; the 1001st must be refused although every part is
  // tiny.
  for (int i = 0; i < 1001; ++i) body += "--b0\r\nContent-Disposition: a\r\n\r\nv\r\n";
  body += "--b0--\r\n";
  EXPECT_EQ(Parse(body, 0).second, "multipart: message too large");
  // Both ends of the boundary length are checked: empty, and 201 bytes against a kMaxBoundary of
  // 200. The error comes back through Feed or Finish, since the constructor has no way to return
  // one.
  EXPECT_EQ(Parse("--\r\n", 0, "").second, "multipart: invalid boundary");
  EXPECT_EQ(Parse("x", 0, std::string(201, 'b')).second, "multipart: invalid boundary");
}

TEST(MultipartBoundary, ContentTypes) {
  struct Case {
    const char* content_type;
    const char* boundary;
    const char* error;
  };
  // A missing boundary parameter and a damaged one give different errors. With no parameter the
  // type itself still counts as multipart/form-data, whereas "boundary=" or an unclosed quote
  // makes the whole header count as something else. A quoted value may contain a space or a
  // semicolon, as in "a b;c".
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c", ""},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"application/json", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=\"unterminated", "", "request Content-Type isn't multipart/form-data"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content_type);
    std::string b;
    EXPECT_EQ(MultipartBoundary(tc.content_type, b).message(), tc.error);
    // On the failing cases this also checks that the output stays empty.
    EXPECT_EQ(b, tc.boundary);
  }
}

TEST(ParseMediaType, Forms) {
  std::string media;
  std::map<std::string, std::string> params;
  ASSERT_FALSE(
      ParseMediaType(R"(form-data; name="tank\"Capacity"; filename*=UTF-8''%E7%BD%90.csv; filename="x.csv")",
                     media, params));
  EXPECT_EQ(media, "form-data");
  EXPECT_EQ(params["name"], "tank\"Capacity");
  // The extended form filename* wins although the plain filename comes later in the header. Its
  // percent-encoded bytes E7 BD 90 are the UTF-8 encoding of the one character before ".csv".
  EXPECT_EQ(params["filename"], "罐.csv");
  // Parameter names compare without regard to case, so x and X are the same name given twice.
  EXPECT_EQ(ParseMediaType("a/b; x=1; X=2", media, params).message(), "mime: duplicate parameter name");
  EXPECT_EQ(ParseMediaType("a/", media, params).message(), "mime: expected token after slash");
  EXPECT_EQ(ParseMediaType("; x=1", media, params).message(), "mime: no media type");
  EXPECT_EQ(CanonicalHeaderKey("proxy-AUTHORIZATION"), "Proxy-Authorization");
}

// Owns a fresh directory under /tmp for one test and deletes it with its contents at the end, so
// Count sees only files that this test caused.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place and returns a pointer into this array, so it must be
    // writable, and the path is copied into path_ before the array goes away.
    char tmpl[] = "/tmp/kesto-form-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::size_t Count() const {
    // Directory iteration leaves out "." and "..", so an empty directory counts as 0.
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(path_), std::filesystem::directory_iterator()));
  }

 private:
  std::string path_;
};

// Parts of (name, file name or empty, content), each typed text/csv, with the boundary "XyZ".
std::string FormBody(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  testsupport::MultipartBody body("XyZ");
  for (const auto& [name, filename, content] : parts) body.Part(name, filename, content, "text/csv");
  return body.Body();
}

TEST(MultipartForm, SpillsBeyondMemoryAndRemovesTemporaryFiles) {
  TempDir dir;
  FormLimits limits;
  // With 64 bytes of memory the 8-byte small.csv content stays in memory and the 1000-byte one
  // goes to a file, so both storage paths run in one form.
  limits.max_memory = 64;
  limits.temp_dir = dir.path();
  const std::string big(1000, 'z');
  const std::string body = FormBody({{"tankNumber", "", "T-1"},
                                     {"small", "a.csv", "h,v\r\n1,2"},
                                     {"tankCapacity", "../../etc/big.csv", big},
                                     {"tankNumber", "", "T-2"},
                                     {"", "", "nameless parts are skipped"}});
  {
    // The form lives in its own scope because its destructor is what removes the temporary file;
    // the count after the closing brace depends on that.
    MultipartForm form;
    ASSERT_FALSE(ReadMultipartForm(body, "XyZ", limits, form));
    ASSERT_NE(form.Value("tankNumber"), nullptr);
    EXPECT_EQ(*form.Value("tankNumber"), "T-1");
    // Repeated fields are kept in order under one name; Value returns the first of them, "T-1".
    EXPECT_EQ(form.values["tankNumber"].size(), 2u);
    const FormFile* small = form.File("small");
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(small->InMemory());
    const FormFile* f = form.File("tankCapacity");
    ASSERT_NE(f, nullptr);
    // The directories sent by the client are dropped and only the last path component remains.
    EXPECT_EQ(f->Filename(), "big.csv");
    EXPECT_EQ(f->Size(), 1000);
    EXPECT_FALSE(f->InMemory());
    EXPECT_EQ(f->Header().Get("Content-Type"), "text/csv");
    std::string content;
    ASSERT_FALSE(f->ReadAll(content));
    EXPECT_EQ(content, big);
    std::unique_ptr<std::istream> in;
    ASSERT_FALSE(f->Open(in));
    // Extraction stops at white space, and the content is 1000 letters without any, so a single
    // read returns all of it.
    std::string first;
    *in >> first;
    EXPECT_EQ(first, big);
    // Only the large part made a file; the small one and the text values did not.
    EXPECT_EQ(dir.Count(), 1u);
  }
  EXPECT_EQ(dir.Count(), 0u) << "temporary file left behind";

  // A body that breaks off after a spilled part leaves no file either.
  MultipartForm form;
  // The cut falls where the fourth part's content would begin, so the spilled third part is
  // already complete and its file exists when the parse fails.
  std::string truncated = body.substr(0, body.find("T-2"));
  EXPECT_EQ(ReadMultipartForm(truncated, "XyZ", limits, form).message(), "unexpected EOF");
  EXPECT_TRUE(form.files.empty());
  EXPECT_EQ(dir.Count(), 0u);
  // So does one that breaks off inside the spilled part.
  truncated = body.substr(0, body.find(big) + 500);
  EXPECT_EQ(ReadMultipartForm(truncated, "XyZ", limits, form).message(), "unexpected EOF");
  EXPECT_EQ(dir.Count(), 0u);
}

// Text values may use max_memory plus max_value_extra, here 2 + 3 = 5 bytes. "12345" just fits and
// "123456" is one byte over; the field name does not count towards the sum.
TEST(MultipartForm, TextValuesHaveABudget) {
  FormLimits limits;
  limits.max_memory = 2;
  limits.max_value_extra = 3;
  MultipartForm form;
  EXPECT_FALSE(ReadMultipartForm(FormBody({{"a", "", "12345"}}), "XyZ", limits, form));
  EXPECT_EQ(ReadMultipartForm(FormBody({{"a", "", "123456"}}), "XyZ", limits, form).message(),
            "multipart: message too large");
}

TEST(MultipartForm, ThroughTheRequestContext) {
  TempDir dir;
  RequestSettings settings;
  // The CSV content below is 15 bytes, so a limit of 8 forces it into a file.
  settings.form.max_memory = 8;
  settings.form.temp_dir = dir.path();
  {
    auto req = webtest::MakeRequest("POST", "/up?userId=fromQuery",
                                    {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                                    FormBody({{"userId", "", "fromBody"},
                                              {"density", "", "0.85"},
                                              {"tankCapacity", "t.csv", "h,v\n100,2000.5\n"}}));
    httpserver::Response res;
    Context c(req, res, &settings);
    // FormValue and PostForm disagree on purpose for userId, which is sent in both places:
    // PostForm looks at the body and ignores the query.
    EXPECT_EQ(c.FormValue("userId"), "fromQuery");  // the query comes first for multipart forms
    EXPECT_EQ(c.FormValue("density"), "0.85");
    EXPECT_EQ(c.PostForm("userId"), "fromBody");
    EXPECT_EQ(c.FormValue("absent"), "");
    const FormFile* f = nullptr;
    ASSERT_FALSE(c.FormFile("tankCapacity", f));
    EXPECT_EQ(f->Filename(), "t.csv");
    EXPECT_FALSE(f->InMemory());
    EXPECT_EQ(c.FormFile("other", f).message(), "http: no such file");
    EXPECT_EQ(dir.Count(), 1u);
  }
  // The context and request have ended with the scope above, and the spilled file must be gone
  // with them.
  EXPECT_EQ(dir.Count(), 0u) << "the request's temporary files outlived it";

  // This body stops in the middle of a header name, so parsing the form fails.
  auto req = webtest::MakeRequest("POST", "/up", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                                  "--XyZ\r\nContent-Dis");
  httpserver::Response res;
  Context c(req, res, &settings);
  const FormFile* f = nullptr;
  EXPECT_EQ(c.FormFile("tankCapacity", f).message(), "unexpected EOF");
  // FormFile reports the parse error, but FormValue has no error to return and gives an empty
  // string, the same as for an absent field.
  EXPECT_EQ(c.FormValue("x"), "");
}

}  // namespace
}  // namespace kesto::web
