// HTTP GET: which requests may carry a credential, redirect limits, how failures are
// told apart (before the status, refused status, broken body), and the proxy settings,
// taken from a given copy of the environment only.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "platform/http/http_get.h"
#include "support/local_http_server.h"

namespace korvane {
namespace {

using testing::LocalHttpServer;
using testing::ScriptedReply;

class CollectingSink : public http::ResponseSink {
 public:
  explicit CollectingSink(int accept) : accept_(accept) {}
  bool on_status(int status) override {
    status_ = status;
    return status == accept_;
  }
  bool on_body(std::string_view block) override {
    body_.append(block);
    return true;
  }
  int status_ = 0;
  std::string body_;

 private:
  int accept_;
};

TEST(ScopedHeaderTest, TheCredentialGoesOnlyToItsOriginOverHttps) {
  http::ScopedHeader hub{"Authorization", "Bearer t", *http::url_origin("https://hub.example"), false};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://hub.example/a/resolve/r/f", true},
      {"https://HUB.example:443/x", true},
      {"http://hub.example/x", false},
      {"https://hub.example:8443/x", false},
      {"https://cdn.hub.example/x", false},
      {"https://other.example/x", false},
      {"ftp://hub.example/x", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::scoped_header_allowed(hub, c.url), c.allowed) << c.url;

  http::ScopedHeader local{"Authorization", "Bearer t", *http::url_origin("http://127.0.0.1:8080"), true};
  EXPECT_TRUE(http::scoped_header_allowed(local, "http://127.0.0.1:8080/f"));
  EXPECT_FALSE(http::scoped_header_allowed(local, "http://127.0.0.1:8081/f"));
  local.allow_plain_loopback = false;
  EXPECT_FALSE(http::scoped_header_allowed(local, "http://127.0.0.1:8080/f"));
  http::ScopedHeader plain_remote{"Authorization", "Bearer t", *http::url_origin("http://hub.example"), true};
  EXPECT_FALSE(http::scoped_header_allowed(plain_remote, "http://hub.example/f")) << "plain http only to loopback";
}

TEST(HttpGetTest, FollowsRedirectsUpToTheLimitAndSortsFailures) {
  LocalHttpServer server;
  server.serve_file("/target", "payload");
  server.script("/one", {ScriptedReply::redirect_to("/two")});
  server.script("/two", {ScriptedReply::redirect_to("/target", 308)});
  http::GetOptions options;
  options.max_redirects = 2;
  CollectingSink sink(200);
  auto status = http::get(server.base_url() + "/one", options, sink);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(sink.body_, "payload") << "redirect bodies are not handed to the sink";

  server.script("/one", {ScriptedReply::redirect_to("/two")});
  server.script("/two", {ScriptedReply::redirect_to("/target", 308)});
  options.max_redirects = 1;
  CollectingSink limited(200);
  auto too_many = http::get(server.base_url() + "/one", options, limited);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, http::HttpError::Kind::Transport);

  CollectingSink refusing(200);
  auto missing = http::get(server.base_url() + "/nothing", options, refusing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, http::HttpError::Kind::Status);
  EXPECT_EQ(missing.error().status, 404);

  server.script("/cut", {ScriptedReply{ScriptedReply::Kind::Status, 200, std::string(1000, 'c'), {}, 10}});
  CollectingSink cut(200);
  auto broken = http::get(server.base_url() + "/cut", options, cut);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, http::HttpError::Kind::Body);
  EXPECT_EQ(cut.body_.size(), 10u);
}

TEST(ProxySettingsTest, ReadAsTheClientReadsTheProcessVariables) {
  using http::ProxySettings;
  const auto settings = [](std::string_view url, std::vector<std::string> entries) {
    const process::Environment env(std::move(entries));
    return http::proxy_settings(url, env);
  };
  const std::string https = "https://hub.example/x";
  const std::string http = "http://hub.example/x";
  EXPECT_EQ(settings(https, {}), (ProxySettings{"", ""}));
  EXPECT_EQ(settings(https, {"https_proxy=lower:1", "HTTPS_PROXY=upper:2"}), (ProxySettings{"lower:1", ""}));
  EXPECT_EQ(settings(https, {"HTTPS_PROXY=upper:2", "all_proxy=all:3"}), (ProxySettings{"upper:2", ""}));
  EXPECT_EQ(settings(https, {"https_proxy=", "all_proxy=all:3"}), (ProxySettings{"all:3", ""}));  // empty: unset
  EXPECT_EQ(settings(https, {"ALL_PROXY=ALL:4"}), (ProxySettings{"ALL:4", ""}));
  EXPECT_EQ(settings(https, {"http_proxy=plain:5"}), (ProxySettings{"", ""}));  // another scheme's
  EXPECT_EQ(settings(http, {"http_proxy=plain:5"}), (ProxySettings{"plain:5", ""}));
  // The upper-case name of the http proxy is not trusted (a CGI program's HTTP_PROXY
  // header would set it).
  EXPECT_EQ(settings(http, {"HTTP_PROXY=header:6", "all_proxy=all:3"}), (ProxySettings{"all:3", ""}));
  EXPECT_EQ(settings(https, {"https_proxy=p:1", "no_proxy=.example", "NO_PROXY=*"}), (ProxySettings{"p:1", ".example"}));
  EXPECT_EQ(settings(https, {"https_proxy=p:1", "NO_PROXY=hub.example"}), (ProxySettings{"p:1", "hub.example"}));
  // A loopback host never goes through a proxy.
  EXPECT_EQ(settings("http://127.0.0.1:9/x", {"http_proxy=plain:5"}), (ProxySettings{"", "*"}));
}

// The request for a host goes through the proxy the given copy names, and never through
// the one this process's own environment names.
TEST(ProxySettingsTest, TheProxyOfTheGivenCopyCarriesTheRequest) {
  LocalHttpServer proxy;
  const std::string url = "http://korvane-test.invalid/file";
  proxy.serve_file(url, "through the proxy");
  http::GetOptions options;
  options.environment = process::Environment({"http_proxy=" + proxy.base_url()});
  CollectingSink sink(200);
  auto status = http::get(url, options, sink);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(sink.body_, "through the proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].path, url);

  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  CollectingSink direct(200);
  auto unproxied = http::get(url, http::GetOptions{}, direct);
  ::unsetenv("http_proxy");
  ASSERT_FALSE(unproxied);  // no such host: the name does not resolve
  EXPECT_EQ(unproxied.error().kind, http::HttpError::Kind::Transport);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace korvane
