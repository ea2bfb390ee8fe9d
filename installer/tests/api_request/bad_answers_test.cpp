// Hostile or broken answers end in one of the three error kinds with a
// readable text, never in a crash; body text decoding by charset.
#include <gtest/gtest.h>

#include "nimbrel/installer/api_request.hpp"
#include "scripted_site.hpp"

namespace {

using nimbrel::installer::api_request::ApiRequestError;
using nimbrel::installer::api_request::fetch_sites;
using nimbrel::installer::api_request::reason_phrase;
using nimbrel::test::HttpsServer;
using nimbrel::test::ScriptedAnswer;
using nimbrel::test::ScriptedSite;
using nimbrel::test::trusting_test_ca;
using Kind = ApiRequestError::Kind;

// Both routes send five bytes of an unfinished JSON array and then stop: one under a
// Content-Length of 1000, one chunked after its first chunk. The fetch must report the cut as a
// Request error, not as UnexpectedData from the half array. The id selects which route answers.
TEST(BadAnswers, BodiesCutShortAreRequestErrors) {
  HttpsServer server([](httplib::Server& s) {
    // Promises 1000 bytes, sends a few, closes the connection.
    s.Get("/api/customer/fqdns/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/json",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("[\"a\",", 5);
                                 return false;
                               });
    });
    // Chunked, broken off after the first chunk.
    s.Get("/api/customer/fqdns/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         // A nonzero offset means the first chunk went out;
                                         // returning false then breaks the stream off.
                                         if (offset > 0) return false;
                                         sink.write("[\"a\",", 5);
                                         return true;
                                       });
    });
  });
  for (const char* id : {"short", "chunked"}) {
    auto result = fetch_sites(id, server.base_url(), trusting_test_ca());
    // The id is streamed with each failure so a message names the route that broke.
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().kind, Kind::Request) << id << ": " << result.error().text;
    EXPECT_FALSE(result.error().text.empty());
  }
}

// The status is judged before the body: a 503 whose body breaks off still comes out as a
// BadResponse naming the code and its reason phrase, not as a Request error.
TEST(BadAnswers, StatusFailureIsReportedEvenWhenItsBodyBreaksOff) {
  HttpsServer server([](httplib::Server& s) {
    s.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content_provider(100000, "text/html", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("<html>", 6);
        return false;
      });
    });
  });
  auto result = fetch_sites("x", server.base_url(), trusting_test_ca());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiRequestError{Kind::BadResponse, "code 503 Service Unavailable"}));
}

// The list holds 1000 names of 1000 characters: 1 + 1002 + 999 × 1003 + 1 = 1,003,000 bytes, about
// 45,000 below 1 MiB, and must parse to 1000 entries. Nesting 200,000 arrays or 100,000 objects
// deep must end in UnexpectedData rather than a crash. The 10 MiB unclosed text goes past the
// limit and fails as a Request error.
TEST(BadAnswers, LargeAndDeepDocuments) {
  // Just under the 1 MiB an answer may have.
  std::string big_list = "[";
  const std::string site(1000, 's');
  for (int i = 0; i < 1000; ++i) big_list += (i ? ",\"" : "\"") + site + "\"";
  big_list += "]";
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_objects = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += R"({"a":)";
    return text + "1" + std::string(100000, '}');
  }();
  const std::string big_garbage = "[\"" + std::string(10 * 1024 * 1024, 'x');  // never closed

  ScriptedSite portal;
  // Each answer call scripts the reply to the fetch that follows it.
  portal.answer(200, big_list);
  auto sites = fetch_sites("id", portal.base_url(), trusting_test_ca());
  ASSERT_TRUE(sites) << sites.error().display_text();
  EXPECT_EQ(sites->size(), 1000u);

  for (const std::string* body : {&deep, &deep_objects}) {
    portal.answer(200, *body);
    auto result = fetch_sites("id", portal.base_url(), trusting_test_ca());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::UnexpectedData);
    EXPECT_FALSE(result.error().text.empty());
  }
  // Larger than an answer may be: not read to its end.
  portal.answer(200, big_garbage);
  auto too_large = fetch_sites("id", portal.base_url(), trusting_test_ca());
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, Kind::Request) << too_large.error().text;
}

// The decoder's charset cases run end to end: the Content-Type of each scripted answer decides how
// the body is read, and the site names must come back as the expected UTF-8 text.
TEST(BadAnswers, BodyTextIsDecodedByItsCharset) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::vector<std::string> sites;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 becomes replacement characters",
       "[\"a\xFF\xC3\"]",
       "application/json",
       {"a\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"a truncated sequence is one replacement",
       "[\"b\xE2\x82\"]",
       "application/json",
       {"b\xEF\xBF\xBD"}},
      {"no charset means UTF-8", "[\"caf\xC3\xA9\"]", "application/json", {"caf\xC3\xA9"}},
      {"latin1 label", "[\"caf\xE9\"]", "application/json; charset=ISO-8859-1", {"caf\xC3\xA9"}},
      {"quoted windows-1252 label, euro sign",
       "[\"\x80\"]",
       "application/json; charset=\"windows-1252\"",
       {"\xE2\x82\xAC"}},
      {"unknown label falls back to UTF-8",
       "[\"caf\xC3\xA9\"]",
       "application/json; charset=no-such-charset",
       {"caf\xC3\xA9"}},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[\"x\"]", "application/json", {"x"}},
  };
  ScriptedSite portal;
  for (const Case& c : cases) {
    portal.answer(ScriptedAnswer{200, c.body, c.content_type});
    auto sites = fetch_sites("id", portal.base_url(), trusting_test_ca());
    ASSERT_TRUE(sites) << c.name << ": " << sites.error().display_text();
    EXPECT_EQ(*sites, c.sites) << c.name;
  }
}

// display_text puts a prefix for the kind, a colon and a space before the text; an empty text
// keeps the prefix and the separator.
TEST(ApiRequestErrorText, EachKindHasItsPrefix) {
  const std::vector<std::pair<ApiRequestError, std::string>> cases = {
      {{Kind::Request, "Couldn't connect to server"}, "request error: Couldn't connect to server"},
      {{Kind::UnexpectedData, "missing field `user_code`"},
       "unexpected data from server: missing field `user_code`"},
      {{Kind::BadResponse, "code 404 Not Found"}, "Bad response from server: code 404 Not Found"},
      {{Kind::BadResponse, ""}, "Bad response from server: "},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display_text(), text);
}

// Known codes get their phrase; codes the function does not know, here 306, 418, 0 and 999, get
// the fixed placeholder.
TEST(ApiRequestErrorText, ReasonPhrasesOfRfc9110) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {200, "OK"},
      {302, "Found"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {413, "Content Too Large"},
      {422, "Unprocessable Content"},
      {500, "Internal Server Error"},
      {505, "HTTP Version Not Supported"},
      {306, "<unknown status code>"},
      {418, "<unknown status code>"},
      {0, "<unknown status code>"},
      {999, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
