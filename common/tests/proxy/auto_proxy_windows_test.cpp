// The system's evaluation of a PAC file (WinHttpGetProxyForUrl), the file
// served by a loopback server: what the proxy choice gets for an address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/common/proxy.hpp"
#include "nimbrel/test/plain_http_server.hpp"
#include "nimbrel/test/refused_port.hpp"

namespace nimbrel::common {
namespace {

using test::plain_http_answer;
using test::PlainHttpServer;

InternetSettings pac_at(const std::string& url) {
  return InternetSettings{.auto_config_url = url};
}

TEST(AutoProxyEvaluation, GivesThePacFilesAnswerForEachAddress) {
  PlainHttpServer pac([](const std::string&) {
    return plain_http_answer(
        "application/x-ns-proxy-autoconfig",
        "function FindProxyForURL(url, host) {\n"
        "  if (isPlainHostName(host)) return \"DIRECT\";\n"
        "  if (shExpMatch(host, \"*.corp.example\")) return \"PROXY corp:3128\";\n"
        "  if (url.substring(0, 6) == \"https:\")\n"
        "    return \"PROXY first:1; PROXY second:2; DIRECT\";\n"
        "  return \"PROXY plain:8080\";\n"
        "}\n");
  });
  const InternetSettings settings = pac_at("http://" + pac.address() + "/proxy.pac");
  struct Case {
    std::string url;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"https://intranet/", ""},
      {"https://wiki.corp.example/page", "corp:3128"},
      {"http://portal.example/", "plain:8080"},
  };
  for (const Case& c : cases) {
    const auto answer = evaluate_auto_proxy(c.url, settings);
    ASSERT_TRUE(answer) << c.url << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.url;
  }
  // A list: the first proxy leads (Windows lists the others after it with
  // its own separator; Wine gives the first alone).
  const auto list = evaluate_auto_proxy("https://portal.example/", settings);
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->starts_with("first:1")) << *list;
  EXPECT_FALSE(pac.request_lines().empty());
}

TEST(AutoProxyEvaluation, FailsWithTheSystemsTextWhenThereIsNoUsableFile) {
  test::RefusedPort refused;
  PlainHttpServer missing(
      [](const std::string&) { return plain_http_answer("text/html", "gone", 404, "Not Found"); });
  PlainHttpServer broken(
      [](const std::string&) { return plain_http_answer("text/plain", "this is no script {"); });
  // ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, with WinHTTP's text where the
  // system has one (Wine has none).
  for (const std::string& url : {"http://" + refused.host_port() + "/proxy.pac",
                                 "http://" + missing.address() + "/proxy.pac"}) {
    const auto answer = evaluate_auto_proxy("https://portal.example/", pac_at(url));
    ASSERT_FALSE(answer) << url << " gave " << *answer;
    EXPECT_NE(answer.error().find("error 12167"), std::string::npos)
        << url << ": " << answer.error();
  }
  // A script that does not run (Windows: ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  // Wine answers with a code of its own).
  const auto answer = evaluate_auto_proxy("https://portal.example/",
                                          pac_at("http://" + broken.address() + "/proxy.pac"));
  ASSERT_FALSE(answer) << *answer;
  EXPECT_TRUE(answer.error().starts_with("error ") ||
              answer.error().find("(error ") != std::string::npos)
      << answer.error();
  EXPECT_EQ(evaluate_auto_proxy("https://portal.example/", InternetSettings{}).error(),
            "no proxy auto-configuration is set");
}

}  // namespace
}  // namespace nimbrel::common
