#include "http/credentials.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pictitle::http {
namespace {

TEST(CredentialSecrets, GivesThePasswordInTheFormsItIsSentIn) {
  using Secrets = std::vector<std::string>;
  struct Row {
    const char* url;
    Secrets secrets;
  } const rows[] = {
      {"http://proxyuser:s3cret-pw@proxy:3128",
       {"s3cret-pw", "proxyuser:s3cret-pw", "cHJveHl1c2VyOnMzY3JldC1wdw=="}},
      // Escapes are undone, as libcurl does before it sends them.
      {"http://me%40home:p%40ss@proxy",
       {"p@ss", "me@home:p@ss", "bWVAaG9tZTpwQHNz"}},
      {"proxyuser:s3cret-pw@proxy:3128",
       {"s3cret-pw", "proxyuser:s3cret-pw", "cHJveHl1c2VyOnMzY3JldC1wdw=="}},
      {"socks5h://u:pw@proxy", {"pw", "u:pw", "dTpwdw=="}},
      {"https://:token@api.example/v1", {"token", ":token", "OnRva2Vu"}},
      {"http://proxy:3128", {}},
      {"http://user@proxy:3128", {}},
      {"", {}},
      // A text libcurl refuses: the password as it is written.
      {"http://u:pa ss@[::1", {"pa ss"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(credentialSecrets(row.url), row.secrets);
  }
}

}  // namespace
}  // namespace pictitle::http
