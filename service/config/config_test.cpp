/*
 * Tests the way from a configuration file to filled section records: finding and reading the file,
 * parsing its text into a tree, applying environment overrides, decoding the tree into records and
 * replacing encoded texts with their plain values. Sections and Small are local records whose
 * ForEachField functions name their members for the decoder, ToJSON and DecryptConfig. File and
 * key-source tests work in a temporary directory. Many error messages are compared in full, so
 * rewording one means changing the tables here too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "service/config/decode.h"
#include "service/config/decrypt.h"
#include "service/config/loader.h"
#include "service/config/tree.h"

namespace kesto::config {
namespace {

// Vectors made with: openssl enc -aes-256-cbc -K <hex of kKey> -iv <hex of its first 16 bytes>
constexpr std::string_view kKey = "kesto-test-key-0123456789abcdefg";

// Four real configuration sections, enough to cover integers of several widths, texts, lists,
// booleans and the log hook type.
struct Sections {
  HTTP http;
  CORS cors;
  Mongo mongo;
  Log log;
};
template <RecordOf<Sections> S, class F>
void ForEachField(S& s, F&& f) {
  // The names given here are the top-level keys and the first part of the path in decoding errors,
  // as in 'HTTP.Port'.
  f("HTTP", s.http);
  f("CORS", s.cors);
  f("Mongo", s.mongo);
  f("Log", s.log);
}

Tree ParseJson(const std::string& text) { return Tree::parse(text); }

// Lenient mode converts between kinds as long as the value has one clear reading. The cases that
// succeed check the converted fields; the others expect a message with the field's path, the
// wanted type and the value found.
TEST(DecoderTest, LenientConversions) {
  struct Case {
    std::string json;
    std::string err;  // empty: success, then `check` runs
    std::function<void(const Sections&)> check;
  };
  const Case cases[] = {
      {R"({"http":{"PORT":8080,"host":"h"}})", "",
       [](const Sections& s) {
         // The input says "http" and "PORT": section and field names are matched without regard to
         // letter case.
         EXPECT_EQ(s.http.Port, 8080);
         EXPECT_EQ(s.http.Host, "h");
       }},
      {R"({"HTTP":{"Port":"9090","MaxContentLength":"0x10","ShutdownTimeout":""}})", "",
       [](const Sections& s) {
         // Integers may come as texts, also with a 0x prefix, so "0x10" is 16. An empty text
         // counts as 0.
         EXPECT_EQ(s.http.Port, 9090);
         EXPECT_EQ(s.http.MaxContentLength, 16);
         EXPECT_EQ(s.http.ShutdownTimeout, 0);
       }},
      {R"({"HTTP":{"Port":1e3,"Host":8080,"CertFile":true,"KeyFile":1.5}})", "",
       [](const Sections& s) {
         // 1e3 is written as a floating-point number but is whole, so it becomes 1000; 80.5 in a
         // later case is refused. In the other direction, numbers and booleans become texts.
         EXPECT_EQ(s.http.Port, 1000);
         EXPECT_EQ(s.http.Host, "8080");
         EXPECT_EQ(s.http.CertFile, "true");
         EXPECT_EQ(s.http.KeyFile, "1.5");
       }},
      {R"({"CORS":{"Enable":"true","AllowCredentials":1,"AllowOrigins":"a,b,,c","AllowMethods":"GET",)"
       R"("AllowHeaders":[1,"x",null]}})",
       "",
       [](const Sections& s) {
         // A boolean may be the text "true" or the number 1, but the text "yes" is refused below.
         EXPECT_TRUE(s.cors.Enable);
         EXPECT_TRUE(s.cors.AllowCredentials);
         // A text is split at its commas and the empty piece between two of them is kept. Inside a
         // real list each element is converted by itself, and null becomes an empty text.
         EXPECT_EQ(s.cors.AllowOrigins, (std::vector<std::string>{"a", "b", "", "c"}));
         EXPECT_EQ(s.cors.AllowMethods, (std::vector<std::string>{"GET"}));
         EXPECT_EQ(s.cors.AllowHeaders, (std::vector<std::string>{"1", "x", ""}));
       }},
      {R"({"CORS":{"AllowOrigins":7,"AllowMethods":"","MaxAge":null}})", "",
       [](const Sections& s) {
         // A single number becomes a list of one, while an empty text gives an empty list and not
         // a list holding one empty text. Null leaves MaxAge at 0.
         EXPECT_EQ(s.cors.AllowOrigins, (std::vector<std::string>{"7"}));
         EXPECT_TRUE(s.cors.AllowMethods.empty());
         EXPECT_EQ(s.cors.MaxAge, 0);
       }},
      // The last of several keys that match one field wins; unknown keys are ignored.
      {R"({"http":{"port":1},"HTTP":{"Port":2,"Unknown":{"deep":[1]}},"extra":"x"})", "",
       [](const Sections& s) { EXPECT_EQ(s.http.Port, 2); }},
      {R"({"Mongo":{"HeartbeatInterval":65535,"PoolSize":"18446744073709551615"},"Log":{"Hook":"mongo"}})",
       "",
       [](const Sections& s) {
         // Both values are the largest their fields can hold. One more, 65536, is refused below
         // for the 16-bit field, and so is -1 for the unsigned one.
         EXPECT_EQ(s.mongo.HeartbeatInterval, 65535);
         EXPECT_EQ(s.mongo.PoolSize, UINT64_MAX);
         EXPECT_TRUE(s.log.Hook.IsMongo());
       }},
      {R"({"HTTP":{"Port":"abc"}})", "'HTTP.Port' expected an integer (int), got the text \"abc\"", nullptr},
      {R"({"HTTP":{"Port":80.5}})", "'HTTP.Port' expected an integer (int), got the number 80.5", nullptr},
      {R"({"HTTP":{"Port":[1]}})", "'HTTP.Port' expected an integer (int), got a list", nullptr},
      {R"({"HTTP":"x"})", "'HTTP' expected a map, got the text \"x\"", nullptr},
      {R"({"HTTP":{"Host":{"a":1}}})", "'HTTP.Host' expected a text, got a map", nullptr},
      {R"({"CORS":{"AllowOrigins":{"a":1}}})", "'CORS.AllowOrigins' expected a list, got a map", nullptr},
      {R"({"CORS":{"AllowOrigins":["a",[1]]}})", "'CORS.AllowOrigins[1]' expected a text, got a list",
       nullptr},
      {R"({"CORS":{"Enable":"yes"}})", "'CORS.Enable' expected a boolean, got the text \"yes\"", nullptr},
      {R"({"Mongo":{"HeartbeatInterval":65536}})",
       "'Mongo.HeartbeatInterval' expected an integer (uint16), got the number 65536", nullptr},
      {R"({"Mongo":{"PoolSize":-1}})", "'Mongo.PoolSize' expected an integer (uint), got the number -1",
       nullptr},
      {R"({"HTTP":{"Port":"9223372036854775808"}})",
       "'HTTP.Port' expected an integer (int), got the text \"9223372036854775808\"", nullptr},
  };
  for (const auto& c : cases) {
    // A new record for each case, so fields set by one case cannot satisfy the checks of another.
    Sections s;
    Error err = Decoder<Tree>(DecodeMode::Lenient).Decode(ParseJson(c.json), s);
    // Success is expected as an empty message, so one comparison covers both kinds of case.
    EXPECT_EQ(err.message(), c.err) << c.json;
    if (!err && c.check) {
      c.check(s);
    }
  }
}

// Strict mode keeps the JSON kinds apart: "80" is no number and "a,b" is no list.
TEST(DecoderTest, StrictRefusesOtherTypes) {
  Sections s;
  Decoder<Tree> strict(DecodeMode::Strict);
  EXPECT_EQ(strict.Decode(ParseJson(R"({"HTTP":{"Port":"80"}})"), s).message(),
            "cannot unmarshal string into field HTTP.Port of type int");
  // This number is one above the largest signed 64-bit value and must be refused, not wrapped to a
  // negative port.
  EXPECT_EQ(strict.Decode(ParseJson(R"({"HTTP":{"Port":9223372036854775808}})"), s).message(),
            "cannot unmarshal number 9223372036854775808 into field HTTP.Port of type int");
  EXPECT_EQ(strict.Decode(ParseJson(R"({"CORS":{"AllowOrigins":"a,b"}})"), s).message(),
            "cannot unmarshal string into field CORS.AllowOrigins of type []string");
  // Strictness concerns kinds, not spelling: lower-case keys still match, and 8080.0 is accepted
  // because it is whole.
  ASSERT_FALSE(strict.Decode(ParseJson(R"({"http":{"port":8080.0},"CORS":{"AllowOrigins":["a"]}})"), s));
  EXPECT_EQ(s.http.Port, 8080);
}

// Writes a record back into a tree. Keys must follow the order in which the fields are visited,
// integers must stay integers, and an empty list is written as null.
TEST(ToJSONTest, FieldOrderIntegersAndEmptyLists) {
  Sections s;
  s.http.Port = 8080;
  s.mongo.HeartbeatInterval = 10;
  s.cors.AllowOrigins = {"*"};
  s.log.Hook.value = "gorm";
  Tree j;
  ToJSON(j, s);
  // In alphabetical order CertFile would come before Host, so this shows that the tree keeps the
  // field order.
  EXPECT_EQ(j["HTTP"].begin().key(), "Host");
  EXPECT_TRUE(j["HTTP"]["Port"].is_number_integer());
  EXPECT_TRUE(j["CORS"]["AllowMethods"].is_null());
  EXPECT_EQ(j["CORS"]["AllowOrigins"], Tree::array({"*"}));
  EXPECT_EQ(j["Log"]["Hook"], "gorm");
  EXPECT_EQ(j["Mongo"]["HeartbeatInterval"], 10);
}

TEST(ParseConfigTextTest, Formats) {
  struct Case {
    std::string type;
    std::string text;
  };
  // The same settings in each syntax, with the YAML texts also covering quoted, block and inline
  // forms, so that one set of checks serves them all.
  const Case cases[] = {
      {"json", R"({"RunMode":"debug","HTTP":{"Port":8080,"Hosts":["a","b"]},"Empty":null})"},
      {"yaml", "RunMode: debug\nHTTP:\n  Port: 8080\n  Hosts: [a, b]\nEmpty: ~\n"},
      {"yml", "RunMode: 'debug'\nHTTP: {Port: 8080, Hosts: [a, b]}\nEmpty:\n"},
      {"toml", "RunMode = \"debug\"\nEmpty = []\n[HTTP]\nPort = 8080\nHosts = [\"a\", \"b\"]\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    ASSERT_FALSE(ParseConfigText(c.text, c.type, t)) << c.type;
    EXPECT_EQ(t["RunMode"], "debug") << c.type;
    // YAML plain scalars stay texts; the decoder reads numbers from them.
    EXPECT_EQ(t["HTTP"]["Port"], c.type == "json" || c.type == "toml" ? Tree(8080) : Tree("8080")) << c.type;
    EXPECT_EQ(t["HTTP"]["Hosts"], Tree::array({"a", "b"})) << c.type;
    // Sorted keys would put "Empty" first; RunMode in front shows that the order of the file
    // survives, for TOML too.
    EXPECT_EQ(t.begin().key(), "RunMode") << c.type;
  }
}

TEST(ParseConfigTextTest, YamlMergeKeys) {
  struct Case {
    std::string text;
    std::string want;  // the tree of "m" as JSON, in key order; empty: refused
  };
  // Both maps define X with different values, so the X in a result tells which source won. Y
  // exists only in the first and Z only in the second.
  const std::string a = "a: &a {X: 1, Y: 1}\n";
  const std::string b = "b: &b {X: 2, Z: 2}\n";
  // Comparing the dumped text also fixes the key order: keys brought in by the merge come before
  // those that only the map itself has. An overriding Y takes its place among the map's own keys,
  // which is why "Y" follows "Z" in the third case. Numbers appear quoted because YAML scalars
  // stay texts.
  const Case cases[] = {
      {a + "m: {<<: *a, Y: 3}", R"({"X":"1","Y":"3"})"},
      {a + "m: {Y: 3, <<: *a}", R"({"X":"1","Y":"3"})"},  // explicit keys win wherever written
      {a + b + "m: {<<: [*a, *b], Y: 3}", R"({"X":"1","Z":"2","Y":"3"})"},  // earlier sources win
      {a + b + "m: {<<: [*b, *a]}", R"({"X":"2","Z":"2","Y":"1"})"},
      {a + b + "m:\n  <<: *a\n  W: 0\n", R"({"X":"1","Y":"1","W":"0"})"},
      {a + "c: &c {<<: *a, Y: 2}\nm: {<<: *c}", R"({"X":"1","Y":"2"})"},  // merged sources merge too
      {"m: {<<: {X: 1}, X: 2}", R"({"X":"2"})"},
      {a + "m: {!!merge <<: *a}", R"({"X":"1","Y":"1"})"},
      {a + "m: {\"<<\": *a}", R"({"<<":{"X":"1","Y":"1"}})"},  // a quoted key is no merge key
      {"m: {<<: 5}", ""},
      {"m: {<<: [{X: 1}, x]}", ""},
      {"m: {<<: }", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Tree t;
    Error err = ParseConfigText(c.text, "yaml", t);
    // A merge value that is a number, nothing at all or a list with a scalar in it must be
    // refused, with a message that says what is allowed.
    if (c.want.empty()) {
      EXPECT_NE(err.message().find("a merge key (<<) needs a map or a list of maps"), std::string::npos)
          << err.message();
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(t["m"].dump(), c.want);
  }
}

// The depth limit is a limit on the nesting of the tree: long values on one line never count.
TEST(ParseConfigTextTest, TomlDepthIsTheTreeDepth) {
  // Joins n copies of item with sep between them: three times "a" with "." gives "a.a.a".
  auto repeat = [](const std::string& item, int n, const std::string& sep) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? sep : "") + item;
    return out;
  };
  // A dotted TOML key opens one table per segment, so the number of segments is the depth it adds.
  auto dotted = [&](int segments) { return repeat("a", segments, "."); };
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The first group repeats flat values 300 times, more than the limit of 256, so a check that
  // counted dots or brackets in a line would refuse them wrongly. The second group sits on the
  // limit: a header of 200 segments, a key of 55 and one array level make 256 and pass, while a
  // key of 56 makes 257. An array of tables adds a level for its element, so 255 segments, that
  // element and x also make 257.
  const Case cases[] = {
      {"300 numbers", "a = [" + repeat("1.5", 300, ", ") + "]\n", true},
      {"300 small arrays", "a = [" + repeat("[1.5, [2]]", 300, ", ") + "]\n", true},
      {"300 inline tables", "a = [" + repeat("{x = 1.5, y.z = 2}", 300, ", ") + "]\n", true},
      {"300 values in an inline table", "a = {" + repeat(R"("b.c" = 0.5)", 1, "") + ", t = 1979-05-27 07:32:00.999, " +
                                            repeat("k = 1.5", 1, "") + ", s = '" + repeat(".", 300, "") + "'}\n",
       true},
      {"dots and brackets in strings and comments",
       "a = \"" + repeat(".[{", 300, "") + "\" # " + repeat(".[{", 300, "") + "\nb = '''\n" +
           repeat(".[{", 300, "") + "\n'''\n",
       true},
      {"dates and times", "a = [" + repeat("1979-05-27T07:32:00.999999-07:00", 300, ", ") + "]\n", true},
      {"deepest value", dotted(256) + " = 1\n", true},
      {"one level too deep", dotted(257) + " = 1\n", false},
      {"deepest value under a header", "[" + dotted(200) + "]\n" + dotted(55) + " = [1]\n", true},
      {"too deep under a header", "[" + dotted(200) + "]\n" + dotted(56) + " = [1]\n", false},
      {"too deep in an array of tables", "[[" + dotted(255) + "]]\nx = 1\n", false},
      {"too deep inside an inline table", "x = {" + dotted(256) + " = 1}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    Error err = ParseConfigText(c.text, "toml", t);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find("nesting deeper than 256 levels"), std::string::npos) << err.message();
    }
  }
}

// Nesting too deep for toml++ to even free is refused before it is built, however it is
// hidden among strings, comments and values.
TEST(ParseConfigTextTest, HostileTomlNestingRefused) {
  std::string deep;
  // Gives 1,048,577 segments, that is, as many levels of tables.
  for (int i = 0; i < (1 << 20); ++i) deep += "a.";
  deep += "a";
  // The deep key stands alone, before a syntax error, in a table header, behind a byte order mark
  // and a multi-line string, and inside nested inline tables. The second text must still report
  // the depth, so the nesting has to be noticed before the broken line is.
  const std::string texts[] = {
      deep + " = 1\n",
      deep + " = 1\n= broken\n",
      "[" + deep + "]\n",
      "\xEF\xBB\xBFx = \"\"\"\n\"\"\"\"\"\ny = 1979-05-27 07:32:00 # c\n" + deep + " = 1\n",
      "x = [\n  1, # ]\n  {a = 'b'},\n]\ny = {z = {" + deep + " = 1}}\n",
  };
  for (const auto& text : texts) {
    Tree t;
    Error err = ParseConfigText(text, "toml", t);
    EXPECT_NE(err.message().find("nesting deeper than 256 levels"), std::string::npos)
        << err.message() << " " << text.substr(0, 60);
  }
}

// Input that must be refused, for unsupported types, broken syntax, a top level that is not a map,
// too much nesting or size, and invalid UTF-8.
TEST(ParseConfigTextTest, BadInput) {
  struct Case {
    std::string type;
    std::string text;
    std::string err_part;
  };
  // 300 opening brackets and as many closing ones: well-formed, but above the limit of 256 levels.
  const std::string deep_json = std::string(300, '[') + std::string(300, ']');
  const std::string deep_yaml = "a: " + std::string(300, '[') + std::string(300, ']');
  std::string deep_toml = "a";
  for (int i = 0; i < 300; ++i) deep_toml += ".a";
  deep_toml += " = 1";
  // Nine levels of ten aliases each would expand to a billion values.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Writes lines such as "b: &b [*a, *a, ...]" and then "c: &c [*b, *b, ...]". Each line adds
  // little text but multiplies the expanded size by ten, so a limit on the length of the file
  // would not catch it; the number of values has to be limited.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  // The offsets in the UTF-8 messages count bytes from zero: {"a":" takes bytes 0 to 5, so the bad
  // byte is at 6. In the YAML case, c3 announces a second byte that 28 cannot be, and the offset
  // is that of the first.
  const Case cases[] = {
      {"ini", "a=1", "Unsupported Config Type \"ini\""},
      {"json", R"({"a":)", "While parsing config: parse error"},
      {"json", R"(["a"])", "While parsing config: the top level must be a map of keys, not a list"},
      {"json", "null", "not nothing"},
      {"yaml", "- a\n- b\n", "not a list"},
      {"yaml", "just text", "not a single value"},
      {"yaml", "a: [1, 2\n", "While parsing config: yaml: "},
      {"yaml", "a: &x [*x]\n", "nesting deeper than 256 levels"},  // a cycle through an alias
      {"yaml", "? [a]\n: 1\n", "a map key must be a scalar"},
      {"toml", "a = \n", "While parsing config: toml: line 1"},
      {"toml", "a = 1\na = 2\n", "While parsing config: toml: line 2"},
      {"json", deep_json, "nesting deeper than 256 levels"},
      {"yaml", deep_yaml, "nesting deeper than 256 levels"},
      {"toml", deep_toml, "nesting deeper than 256 levels"},
      {"yaml", bomb, "more than 100000 values"},
      {"json", "{\"a\":\"\xff\"}", "While parsing config: invalid UTF-8 at byte offset 6"},
      {"yaml", "a: \xc3\x28\n", "invalid UTF-8 at byte offset 3"},
  };
  for (const auto& c : cases) {
    // The tree starts with content of its own, and the last check in the loop requires it
    // unchanged: a failed parse must not leave the caller with half a configuration.
    Tree t = {{"kept", 1}};
    Error err = ParseConfigText(c.text, c.type, t);
    ASSERT_TRUE(err) << c.type << " " << c.text.substr(0, 40);
    EXPECT_NE(err.message().find(c.err_part), std::string::npos) << err.message();
    EXPECT_EQ(t, (Tree{{"kept", 1}}));
  }
  // Very deep nesting is refused before any parser recurses into it.
  Tree t;
  // 65,536 brackets that are never closed. An error must come back from each format, where plain
  // recursion could exhaust the stack.
  EXPECT_TRUE(ParseConfigText(std::string(1 << 16, '['), "json", t));
  EXPECT_EQ(ParseConfigText("a: " + std::string(1 << 16, '['), "yaml", t).message(),
            "While parsing config: yaml: line 1: nesting too deep");
  EXPECT_TRUE(ParseConfigText("a = " + std::string(1 << 16, '['), "toml", t));
}

TEST(EnvOverridesTest, OnlyKeysInTheFile) {
  // Variable names are the key path in upper case, joined by dots, whatever the case of the keys
  // in the file.
  std::map<std::string, std::string> env = {{"RUNMODE", "release"},       {"HTTP.PORT", "9090"},
                                            {"HTTP.HOST", "h"},           {"LOG.LEVEL", ""},
                                            {"CORS.ALLOWORIGINS", "a,b"}, {"HTTP", "not a leaf"}};
  // Returns nullopt for an unset variable and an empty text for one that is set but empty, so that
  // both situations can be tested.
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Tree t =
      ParseJson(R"({"runMode":"debug","Http":{"port":8080},"Log":{"Level":4},"CORS":{"AllowOrigins":null}})");
  ApplyEnvOverrides(t, lookup);
  // The key keeps the spelling of the file; only its value is replaced.
  EXPECT_EQ(t["runMode"], "release");
  // The override is a text even where the file had a number. It relies on lenient decoding later,
  // which reads "9090" as an integer.
  EXPECT_EQ(t["Http"]["port"], "9090");
  EXPECT_FALSE(t["Http"].contains("HOST"));  // absent from the file: not looked up
  EXPECT_FALSE(t["Http"].contains("host"));
  EXPECT_EQ(t["Log"]["Level"], 4);  // empty variable: no effect
  // A null in the file is enough for the key to count as present, so it can be overridden. "Http"
  // is a map, so the variable HTTP must not replace it, as the checks on its members show.
  EXPECT_EQ(t["CORS"]["AllowOrigins"], "a,b");
}

// Splits paths into directories to search, a file name and a type. Directories are collected in
// order without duplicates, while the name and type come from the last path, as the case with
// three paths shows.
TEST(FileSearchTest, ParseConfigPaths) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> dirs;
    std::string name;
    std::string type;
  };
  // Only the last dot separates the type, so "app.v2.toml" is named "app.v2". A missing or empty
  // extension gives "env", an empty name gives "config", and a backslash is an ordinary character.
  const Case cases[] = {
      {{"conf/app.yaml"}, {"conf/"}, "app", "yaml"},
      {{"/etc/kesto/app.v2.toml"}, {"/etc/kesto/"}, "app.v2", "toml"},
      {{"app.yaml"}, {}, "app", "yaml"},
      {{"conf\\app.yaml"}, {}, "conf\\app", "yaml"},
      {{"conf/.yaml"}, {"conf/"}, "config", "yaml"},
      {{"conf/app"}, {"conf/"}, "app", "env"},
      {{"conf/app."}, {"conf/"}, "app", "env"},
      {{"a/x.json", "b/y.toml", "a/z.yml"}, {"a/", "b/"}, "z", "yml"},
  };
  for (const auto& c : cases) {
    FileSearch s = ParseConfigPaths(c.paths);
    EXPECT_EQ(s.dirs, c.dirs) << c.paths[0];
    EXPECT_EQ(s.name, c.name) << c.paths[0];
    EXPECT_EQ(s.type, c.type) << c.paths[0];
  }
}

// Gives each test an empty directory and removes it with its contents afterwards. dir_ ends in a
// slash, so file names can be appended directly.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/kesto-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next line reads it.
    std::ofstream(dir_ + name, std::ios::binary) << text;
  }
  std::string dir_;
};

TEST_F(TempDir, SearchOrder) {
  FileSearch s{{dir_}, "app", "yaml"};
  std::string found;
  EXPECT_EQ(FindConfigFile(s, found).message(), "Config File \"app\" Not Found in \"[" + dir_ + "]\"");
  Write("app", "bare");
  // The bare name without an extension is accepted, but it ranks lowest: the first file with an
  // extension added below already replaces it.
  ASSERT_FALSE(FindConfigFile(s, found));
  EXPECT_EQ(found, dir_ + "app");
  // From the lowest rank to the highest. The files are added one by one and stay there, so each
  // new one must win over all those before it. The type "yaml" in the search does not narrow the
  // choice.
  const char* order[] = {"ini",   "env",        "dotenv", "tfvars", "hcl",  "prop",
                         "props", "properties", "yml",    "yaml",   "toml", "json"};
  for (const char* ext : order) {
    Write(std::string("app.") + ext, "x");
    ASSERT_FALSE(FindConfigFile(s, found));
    EXPECT_EQ(found, dir_ + "app." + ext);
  }
  ::mkdir((dir_ + "sub.json").c_str(), 0755);  // a directory is not a candidate
  // The directory has the extension of highest rank, so the search must pass over it and settle
  // for the TOML file.
  Write("sub.toml", "x");
  s.name = "sub";
  ASSERT_FALSE(FindConfigFile(s, found));
  EXPECT_EQ(found, dir_ + "sub.toml");
  // No directories means nothing is searched, not even the current one.
  EXPECT_EQ(FindConfigFile(FileSearch{{}, "app", "yaml"}, found).message(),
            "Config File \"app\" Not Found in \"[]\"");
}

TEST_F(TempDir, ReadConfigFile) {
  std::string text;
  // A file holding nothing but white space counts as empty.
  Write("empty.json", " \n\t\n");
  EXPECT_EQ(ReadConfigFile(dir_ + "empty.json", text).message(),
            "config file " + dir_ + "empty.json is empty");
  EXPECT_NE(ReadConfigFile(dir_ + "missing.json", text).message().find("No such file or directory"),
            std::string::npos);
  {
    std::ofstream big(dir_ + "big.json", std::ios::binary);
    // One byte above the limit. The inner block closes the stream, so the full size is on disk
    // before the file is read.
    big << std::string(kMaxConfigFileSize + 1, ' ');
  }
  EXPECT_NE(ReadConfigFile(dir_ + "big.json", text).message().find("is too large"), std::string::npos);
  if (::geteuid() != 0) {  // root reads anything
    Write("locked.json", "{}");
    ::chmod((dir_ + "locked.json").c_str(), 0);
    EXPECT_NE(ReadConfigFile(dir_ + "locked.json", text).message().find("Permission denied"),
              std::string::npos);
  }
}

// Replaces texts of the form ENC(...), plain base64, and AES(...), base64 of encrypted bytes,
// anywhere in a tree. Other values and texts without the closing bracket stay as they are.
TEST(DecodeValueTest, Table) {
  struct Case {
    std::string in;   // JSON
    std::string out;  // JSON after decoding, or empty when an error is expected
    std::string err;
  };
  // Object keys are left alone even when they look encoded. ENC texts are decoded once: in the
  // nested case the inner bracket is simply a character that base64 does not have, at offset 3 of
  // the content. The X in the messages is the path passed in, so an error can name the value
  // concerned without showing it.
  const Case cases[] = {
      {R"J("ENC()")J", R"J("")J", ""},
      {R"J("ENC(5a+G56CB)")J", R"J("密码")J", ""},
      {R"J({"Redis":{"Addrs":["ENC(MTI3LjAuMC4xOjYzNzk=)","plain"]}})J",
       R"J({"Redis":{"Addrs":["127.0.0.1:6379","plain"]}})J", ""},
      {R"J({"a":{"b":{"c":"ENC(YQ==)"}},"ENC(YQ==)":1})J", R"J({"a":{"b":{"c":"a"}},"ENC(YQ==)":1})J", ""},
      {R"J("ENC(YQ==")J", R"J("ENC(YQ==")J", ""},    // no closing ")"
      {R"J("enc(YQ==)")J", R"J("enc(YQ==)")J", ""},  // prefixes are upper case only
      {R"J("ENC(ENC(YQ==))")J", "",
       "解析密码错误,invalid base64 in ENC(...) value of X: illegal base64 data at input byte 3"},
      {R"J("ENC(YWJj!)")J", "",
       "解析密码错误,invalid base64 in ENC(...) value of X: illegal base64 data at input byte 4"},
      {R"J("AES(LIXRY7jFChPJYmfmIQ+lmQ==)")J", R"J("s3cret")J", ""},
      {R"J(["AES(d27/LkUiM+uwl1BNrD2ntg==)",1,true,null,1.5])J", R"J(["密码",1,true,null,1.5])J", ""},
      {R"J("AES(g8k7ejaedUpuoPIKfve3nQ==)")J", R"J("abcdefghijklmno\u0000")J",
       ""},  // last byte 0: all 16 kept
      {R"J("AES()")J", "", "解析密码错误,加密字符串错误"},
      {R"J("AES(AAAAAAAAAAAAAAAAAAAAAAAAAAA=)")J", "", "解析密码错误,加密字符串错误"},  // 20 bytes
      {R"J("AES(rtmvFaQ4rs405wSElKVKrQ==)")J", "", "解析密码错误,加密字符串错误"},      // padding count 17
      {R"J("AES(@@@@)")J", "", "解析密码错误,illegal base64 data at input byte 0"},
      {R"J("AES(YQ==")J", R"J("AES(YQ==")J", ""},
  };
  for (const auto& c : cases) {
    json::Value v = json::Value::parse(c.in);
    KeyCache keys(FixedKey(std::string(kKey)));
    Error err = decodeValue(v, keys, "X");
    EXPECT_EQ(err.message(), c.err) << c.in;
    // After an expected error the tree is not compared, so its state is left open here.
    if (c.err.empty()) {
      EXPECT_EQ(v, json::Value::parse(c.out)) << c.in;
    }
  }
}

TEST(DecodeValueTest, KeyAskedOnlyForAesValues) {
  int asked = 0;
  // Counts the requests for the key and always fails, which makes it visible when and how often
  // the cache asks.
  KeyProvider failing = [&](std::string&) {
    ++asked;
    return Error::New("no key here");
  };
  json::Value plain = json::Value::parse(R"J({"a":"ENC(YQ==)","b":["x"]})J");
  KeyCache keys(failing);
  EXPECT_FALSE(decodeValue(plain, keys, ""));
  EXPECT_EQ(asked, 0);
  // Two encrypted values decoded in two calls still ask once, so the cache also remembers a
  // failure and repeats its message.
  json::Value aes =
      json::Value::parse(R"J({"a":"AES(LIXRY7jFChPJYmfmIQ+lmQ==)","b":"AES(LIXRY7jFChPJYmfmIQ+lmQ==)"})J");
  EXPECT_EQ(decodeValue(aes, keys, "").message(), "解析密码错误,no key here");
  EXPECT_EQ(decodeValue(aes, keys, "").message(), "解析密码错误,no key here");
  EXPECT_EQ(asked, 1);
}

TEST(DecodeValueTest, DeepTreeRefused) {
  json::Value v = "x";
  // Wraps the text in 300 lists, above the limit of 256.
  for (int i = 0; i < 300; ++i) v = json::Value::array({v});
  KeyCache keys(FixedKey(std::string(kKey)));
  EXPECT_NE(decodeValue(v, keys, "X").message().find("nesting deeper than 256 levels"), std::string::npos);
}

// Clears both key variables before and after each test, so a key set in the developer's shell
// cannot influence the results and none is left for later tests. The directory from TempDir holds
// the key files.
class KeyEnvTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ::unsetenv(kKeyFileEnv);
    ::unsetenv(kKeyEnv);
  }
  void TearDown() override {
    ::unsetenv(kKeyFileEnv);
    ::unsetenv(kKeyEnv);
    TempDir::TearDown();
  }
  // Builds a new provider on each call, so changes to the environment or the key file between
  // calls take effect.
  Error Get(std::string& key) { return KeyFromEnvironment()(key); }
};

TEST_F(KeyEnvTest, Sources) {
  std::string key;
  Error err = Get(key);
  EXPECT_NE(err.message().find("no AES decoding key: set KESTO_AES_KEY_FILE"), std::string::npos)
      << err.message();

  ::setenv(kKeyEnv, "short-key", 1);
  err = Get(key);
  EXPECT_EQ(err.message(), "the AES decoding key from KESTO_AES_KEY must be 32 bytes long, it is 9");
  // The message may give the length of a wrong key but must not show the key.
  EXPECT_EQ(err.message().find("short-key"), std::string::npos);

  ::setenv(kKeyEnv, std::string(kKey).c_str(), 1);
  ASSERT_FALSE(Get(key));
  EXPECT_EQ(key, kKey);

  // The file wins over the variable; one trailing line break is not part of the key.
  Write("key", std::string(kKey.substr(0, 31)) + "X\r\n");
  ::setenv(kKeyFileEnv, (dir_ + "key").c_str(), 1);
  ASSERT_FALSE(Get(key));
  EXPECT_EQ(key, std::string(kKey.substr(0, 31)) + "X");

  // Removing a trailing line break here would leave 31 bytes, so a file of exactly 32 bytes must
  // not be trimmed.
  std::string binary(32, '\n');  // a 32-byte binary key is taken as it is
  Write("key", binary);
  ASSERT_FALSE(Get(key));
  EXPECT_EQ(key, binary);

  // The line break is dropped before measuring: 32 bytes and the 5 of "extra" make 37. A longer
  // key is refused and not cut to size.
  Write("key", std::string(kKey) + "extra\n");
  EXPECT_EQ(Get(key).message(),
            "the AES decoding key from KESTO_AES_KEY_FILE must be 32 bytes long, it is 37");

  ::setenv(kKeyFileEnv, (dir_ + "missing").c_str(), 1);
  EXPECT_NE(Get(key).message().find("cannot read the AES key file named by KESTO_AES_KEY_FILE"),
            std::string::npos);
}

// One member of each kind that decryption has to carry through: text, list, unsigned and signed
// 64-bit integers, a boolean and a nested record.
struct Small {
  std::string Secret;
  std::vector<std::string> Items;
  std::uint64_t Big = 0;
  std::int64_t Signed = 0;
  bool Flag = false;
  Log Nested;
};
template <RecordOf<Small> S, class F>
void ForEachField(S& s, F&& f) {
  f("Secret", s.Secret);
  f("Items", s.Items);
  f("Big", s.Big);
  f("Signed", s.Signed);
  f("Flag", s.Flag);
  f("Nested", s.Nested);
}

TEST(DecryptConfigTest, DecodesTextsAndKeepsEveryOtherValue) {
  // 2^53 + 1 is the first positive integer that a double cannot hold; the other rows are the ends
  // of the two ranges.
  struct Case {
    std::uint64_t big;
    std::int64_t sig;
  };
  // Integers stay exact: none of them passes through a 64-bit float.
  const Case cases[] = {
      {(1ull << 53) + 1, -42},
      {UINT64_MAX, INT64_MAX},
      {0, INT64_MIN},
  };
  for (const auto& c : cases) {
    Small s{"AES(LIXRY7jFChPJYmfmIQ+lmQ==)", {"ENC(YQ==)", "b"}, c.big, c.sig, true, {}};
    // The hook is a type of its own that wraps a text, and it sits one record deeper, so this
    // shows that decoding reaches both.
    s.Nested.Hook.value = "ENC(Z29ybQ==)";
    s.Nested.RotationSize = INT64_MAX;
    ASSERT_FALSE(DecryptConfig(s, FixedKey(std::string(kKey))));
    EXPECT_EQ(s.Secret, "s3cret");
    EXPECT_EQ(s.Items, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.Big, c.big);
    EXPECT_EQ(s.Signed, c.sig);
    // Values that are not texts must come out unchanged from the same pass that replaced the
    // texts.
    EXPECT_TRUE(s.Flag);
    EXPECT_TRUE(s.Nested.Hook.IsGorm());
    EXPECT_EQ(s.Nested.RotationSize, INT64_MAX);
  }

  Small bad{"AES()", {}, 0, 0, false, {}};
  EXPECT_EQ(DecryptConfig(bad, FixedKey(std::string(kKey))).message(), "解析密码错误,加密字符串错误");
  // When decoding fails, the record keeps its encoded text and is not cleared.
  EXPECT_EQ(bad.Secret, "AES()");
  // The first list element is fine and the second is not, so the path in the message has to carry
  // the index, Items[1].
  Small enc{"", {"x", "ENC(czNj!)"}, 0, 0, false, {}};
  EXPECT_EQ(DecryptConfig(enc, FixedKey(std::string(kKey))).message(),
            "解析密码错误,invalid base64 in ENC(...) value of Items[1]: illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace kesto::config
