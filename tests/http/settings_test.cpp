#include "http/settings.hpp"

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pictitle::http {
namespace {

TEST(SettingsTest, ReadsTheVariablesOnceUpperCaseFirst) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> environment;
    ProxyVariable http;
    ProxyVariable https;
    std::string noProxy;
  } const rows[] = {
      {"none", {}, {"http_proxy", ""}, {"https_proxy", ""}, ""},
      {"upper case wins",
       {{"HTTP_PROXY", "a:1"},
        {"http_proxy", "b:2"},
        {"NO_PROXY", "x"},
        {"no_proxy", "y"}},
       {"HTTP_PROXY", "a:1"},
       {"https_proxy", ""},
       "x"},
      {"empty upper case is not set",
       {{"HTTPS_PROXY", ""},
        {"https_proxy", "c:3"},
        {"NO_PROXY", ""},
        {"no_proxy", "y"}},
       {"http_proxy", ""},
       {"https_proxy", "c:3"},
       "y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Settings settings =
        settingsFromEnvironment([&](const char* name) -> const char* {
          const auto found = row.environment.find(name);
          return found == row.environment.end() ? nullptr
                                                : found->second.c_str();
        });
    EXPECT_EQ(settings.httpProxy.name, row.http.name);
    EXPECT_EQ(settings.httpProxy.value, row.http.value);
    EXPECT_EQ(settings.httpsProxy.name, row.https.name);
    EXPECT_EQ(settings.httpsProxy.value, row.https.value);
    EXPECT_EQ(settings.noProxy, row.noProxy);
  }
  const Settings trust = settingsFromEnvironment([](const char* name) {
    return std::string_view(name) == "SSL_CERT_FILE"  ? "/ca.pem"
           : std::string_view(name) == "SSL_CERT_DIR" ? "/certs"
                                                      : nullptr;
  });
  EXPECT_EQ(trust.caFile, "/ca.pem");
  EXPECT_EQ(trust.caDir, "/certs");
  EXPECT_EQ(trust.maxReplyBytes, 16u << 20);
  EXPECT_EQ(trust.replyLimit, std::chrono::seconds(600));
}

}  // namespace
}  // namespace pictitle::http
