/*
 * Pins the exact text that the URL helpers produce, along with two helpers from the HTTP header:
 * white-space trimming and the recognition of JSON media types. The encoding tables compare whole
 * strings, so a change in escaping, key order or hex case fails them. No request is sent.
 */
#include "service/api/url.h"

#include <gtest/gtest.h>

#include "service/api/http.h"
#include "service/util/json/json.h"

namespace kesto::api {
namespace {

TEST(EncodeForm, EscapesAndSortsKeys) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::string want;
  };
  // The third case shows why both signs matter: a space becomes "+", so a real plus must become
  // %2B. The byte string is given its length of 3 because it starts with a zero byte, which would
  // otherwise end it.
  const Case cases[] = {
      {{}, ""},
      {{{"query", "{}"}}, "query=%7B%7D"},
      {{{"a b", "c d+e"}}, "a+b=c+d%2Be"},
      {{{"k", "-_.~AZaz09"}}, "k=-_.~AZaz09"},
      {{{"k", "!*'();:@&=$,/?#[]%"}}, "k=%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%2F%3F%23%5B%5D%25"},
      {{{"k", std::string("\x00\x7f\xff", 3)}}, "k=%00%7F%FF"},
      {{{"query", "x"}, {"archive", "true"}}, "archive=true&query=x"},
      {{{"b", "1"}, {"a", "2"}, {"b", "0"}}, "a=2&b=1&b=0"},
      {{{"action", ""}, {"catalog", ""}}, "action=&catalog="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeForm(c.params), c.want);
}

TEST(EncodeForm, ModelQueryOfTheBusinessByteForByte) {
  json::Value q = {{"filter", {{"name", "油罐"}}}, {"project", {{"name", 1}}}};
  std::string text;
  ASSERT_FALSE(json::Marshal(q, text));
  EXPECT_EQ(EncodeForm({{"query", text}}),
            "query=%7B%22filter%22%3A%7B%22name%22%3A%22%E6%B2%B9%E7%BD%90%22%7D%2C%22project%22%3A%7B%22name%22%3A1%7D%7D");
}

TEST(URL, WrittenOut) {
  struct Case {
    URL url;
    std::string want;
  };
  // Paths come with and without a leading slash. A "?" or "#" inside a path must be escaped, or it
  // would start the query or the fragment, whereas the query "a=1" passes through as it is.
  const Case cases[] = {
      {{"http", "core:9000", "core/node", ""}, "http://core:9000/core/node"},
      {{"https", "h:1", "/ds/p/op", "a=1"}, "https://h:1/ds/p/op?a=1"},
      {{"http", "h", "core/node/a b", ""}, "http://h/core/node/a%20b"},
      {{"http", "h", "ext/ext/t?x#y%z", ""}, "http://h/ext/ext/t%3Fx%23y%25z"},
      {{"http", "h", "p/$&+,:;=@-_.~", ""}, "http://h/p/$&+,:;=@-_.~"},
      {{"http", "h", "p/油", ""}, "http://h/p/%E6%B2%B9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url.String(), c.want);
}

TEST(MakeURL, DefaultEndpointsWhenHostIsEmpty) {
  const std::pair<Service, std::string> cases[] = {
      {Service::kCore, "core:9000"},       {Service::kDriver, "driver:9000"},   {Service::kExt, "ext:9000"},
      {Service::kEvent, "event:9000"},     {Service::kWarning, "warning:9000"}, {Service::kGateway, "gateway:9000"},
      {Service::kFlow, "flow:9000"},       {Service::kSpm, "spm:9000"},         {Service::kDataSourceProxy, "ds:9000"},
      {Service::kMigration, "api:9000"},
  };
  config::APIConfig cfg{"http", "", 60};
  for (const auto& [s, host] : cases) EXPECT_EQ(MakeURL(cfg, s, "x").Host, host);
  // A configured host replaces the service's default endpoint, here flow:9000.
  cfg.Host = "gw:8080";
  EXPECT_EQ(MakeURL(cfg, Service::kFlow, "flow/flow", {{"query", "{}"}}).String(), "http://gw:8080/flow/flow?query=%7B%7D");
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  not found\n"), "not found");
  // The input begins with the ideographic space U+3000 and ends with a no-break space and a tab;
  // the space between a and b stays. The literal is split because "a" would otherwise be read as a
  // further hex digit of \x80.
  EXPECT_EQ(TrimSpace("\xE3\x80\x80" "a b\xC2\xA0\t"), "a b");
  EXPECT_EQ(TrimSpace(" \r\n"), "");
  EXPECT_EQ(TrimSpace("x"), "x");
}

// The subtype decides, either json itself or a +json suffix, in any letter case. Parameters after
// the semicolon do not count, so "note=json" does not make text/plain JSON.
TEST(IsJSONType, MediaTypes) {
  EXPECT_TRUE(IsJSONType("application/json"));
  EXPECT_TRUE(IsJSONType("application/json; charset=utf-8"));
  EXPECT_TRUE(IsJSONType("Application/Problem+JSON"));
  EXPECT_TRUE(IsJSONType("text/json"));
  EXPECT_FALSE(IsJSONType("text/plain"));
  EXPECT_FALSE(IsJSONType("application/xml"));
  EXPECT_FALSE(IsJSONType(""));
  EXPECT_FALSE(IsJSONType("text/plain; note=json"));
}

}  // namespace
}  // namespace kesto::api
