// HTTP GET: which requests may carry a credential, redirect limits, how failures are
// told apart (before the status, refused status, broken body, a refusing proxy), the
// floor rate, "Retry-After", TLS through a CONNECT proxy with a CA bundle named by the
// environment, and the proxy settings, taken from a given copy of the environment only.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "platform/http/http_get.h"
#include "platform/http/transfer_floor.h"
#include "support/connect_proxy.h"
#include "support/local_http_server.h"
#include "support/silent_server.h"
#include "support/test_support.h"
#include "support/test_tls.h"

namespace korvane {
namespace {

using testing::ConnectProxy;
using testing::LocalHttpServer;
using testing::ScriptedReply;
using Clock = std::chrono::steady_clock;

class CollectingSink : public http::ResponseSink {
 public:
  explicit CollectingSink(int accept) : accept_(accept) {}
  bool on_status(const http::Response& response) override {
    status_ = response.status;
    content_type_ = std::string(response.header("content-type").value_or(""));
    return status_ == accept_;
  }
  bool on_body(std::string_view block) override {
    body_.append(block);
    return true;
  }
  int status_ = 0;
  std::string content_type_;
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


// The floor rate against bytes that arrive on a simulated clock: each case is a list of
// (milliseconds since the request went out, bytes by then) with a 1 s window and a floor
// of 1000 bytes/s.
TEST(TransferFloorTest, ATrickleBurstsOrSilenceStallAndASteadyTransferGoesOn) {
  struct Case {
    const char* name;
    uint64_t floor;
    std::vector<std::pair<int, uint64_t>> arrivals;
    std::optional<int> stalls_by;  // the latest ms by which it has stalled; none: never
  };
  const auto every = [](int step_ms, int until_ms, uint64_t bytes_per_step) {
    std::vector<std::pair<int, uint64_t>> out;
    for (int t = step_ms, i = 1; t <= until_ms; t += step_ms, ++i) out.emplace_back(t, bytes_per_step * i);
    return out;
  };
  const auto bursts = [](int period_ms, int until_ms, uint64_t burst) {
    std::vector<std::pair<int, uint64_t>> out;
    uint64_t total = 0;
    for (int t = 10; t <= until_ms; t += 10) {
      if (t % period_ms == 10) total += burst;
      out.emplace_back(t, total);
    }
    return out;
  };
  const Case cases[] = {
      {"silence", 1000, every(100, 3000, 0), 1000},
      {"silence with no floor", 0, every(100, 3000, 0), 1000},
      {"2 bytes every 100 ms", 1000, every(100, 3000, 2), 1000},
      {"a trickle with no floor goes on", 0, every(100, 3000, 2), std::nullopt},
      {"a steady 5000 bytes/s goes on", 1000, every(100, 10000, 500), std::nullopt},
      {"just over the floor goes on", 1000, every(100, 10000, 101), std::nullopt},
      // 900 bytes then silence for just under a window, over and over: no stretch of a
      // whole window is silent, but none brings 1000 bytes.
      {"bursts below the floor", 1000, bursts(950, 10000, 900), 2000},
      {"bursts above the floor go on", 1000, bursts(950, 10000, 2000), std::nullopt},
      {"silence after a fast start", 1000, [] {
         auto out = std::vector<std::pair<int, uint64_t>>{{100, 1000000}};
         for (int t = 200; t <= 3000; t += 100) out.emplace_back(t, 1000000);
         return out;
       }(), 1100},
  };
  for (const Case& c : cases) {
    const Clock::time_point start{};
    http::TransferFloor floor(std::chrono::milliseconds(1000), c.floor, start);
    std::optional<int> stalled_at;
    for (const auto& [ms, total] : c.arrivals) {
      if (floor.stalled(start + std::chrono::milliseconds(ms), total)) {
        stalled_at = ms;
        break;
      }
    }
    EXPECT_EQ(stalled_at.has_value(), c.stalls_by.has_value()) << c.name;
    if (stalled_at && c.stalls_by) {
      EXPECT_GE(*stalled_at, 1000) << c.name << ": never before a whole window";
      EXPECT_LE(*stalled_at, *c.stalls_by) << c.name;
    }
  }
  for (const auto window : {std::chrono::milliseconds(0), std::chrono::milliseconds::max()}) {
    http::TransferFloor none(window, 1000, Clock::time_point{});
    EXPECT_FALSE(none.stalled(Clock::time_point{} + std::chrono::hours(1), 0)) << "no window, no floor";
  }
}

// A hub that trickles its body gives up its transfer after one window, as the
// silent one does, and says how little came.
TEST(HttpGetTest, ATransferBelowTheFloorRateForAWindowStalls) {
  LocalHttpServer server;
  server.serve_file("/slow", std::string(100000, 's'));
  server.script("/slow", {ScriptedReply::file_trickled(2, std::chrono::milliseconds(100))});
  server.script("/silent", {ScriptedReply::file_stalled(std::chrono::seconds(60))});
  server.serve_file("/silent", "late");
  http::GetOptions options;
  options.read_timeout = std::chrono::seconds(1);
  options.min_bytes_per_second = 1000;
  for (const char* path : {"/slow", "/silent"}) {
    CollectingSink sink(200);
    auto got = http::get(server.base_url() + path, options, sink);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().kind, http::HttpError::Kind::Body) << path;
    EXPECT_TRUE(got.error().stalled) << path;
    EXPECT_LT(sink.body_.size(), 1000u) << path;
    EXPECT_TRUE(got.error().message.starts_with("the transfer from url (" + server.base_url() + path + ") stalled: "))
        << got.error().message;
    EXPECT_TRUE(got.error().message.ends_with(" bytes in the last 1 s, below the floor of 1000 bytes/s"))
        << got.error().message;
  }
  // Before any answer: no data at all.
  testing::SilentServer silent;
  CollectingSink sink(200);
  auto got = http::get(silent.base_url() + "/f", options, sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::HttpError::Kind::Transport);
  EXPECT_TRUE(got.error().stalled);
  EXPECT_EQ(got.error().message, "no data from url (" + silent.base_url() + "/f) for 1 s");
}

TEST(HttpGetTest, RetryAfterIsReadAsSecondsOrAsADate) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    const char* value;
    std::optional<long> seconds;
  };
  const Case cases[] = {
      {"30", 30},
      {" 0 ", 0},
      {"Tue, 14 Nov 2023 22:14:00 GMT", 40},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0},  // in the past: at once
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = http::retry_after_seconds(c.value, now);
    EXPECT_EQ(got ? std::optional<long>(got->count()) : std::nullopt, c.seconds) << c.value;
  }
  EXPECT_GT(http::retry_after_seconds("99999999999999999999999", now)->count(), 0) << "saturates";

  LocalHttpServer server;
  ScriptedReply busy = ScriptedReply::status_only(429);
  busy.headers = "Retry-After: 30\r\n";
  server.script("/busy", {busy});
  CollectingSink sink(200);
  auto refused = http::get(server.base_url() + "/busy", http::GetOptions{}, sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().retry_after, std::chrono::seconds(30));
}

// A TLS hub whose certificate comes from an authority made here, reached directly and
// through a CONNECT proxy; the authority is trusted only through the variables that
// name a CA bundle.
class TlsHubTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "hub.korvane-test.invalid";
  TlsHubTest() : certificates_(testing::make_test_certificates(dir_.path() / "pki", {kHost})), hub_(certificates_) {
    hub_.serve_file("/f", "over tls");
  }

  testing::TempDir dir_;
  testing::TestCertificates certificates_;
  LocalHttpServer hub_;
  ConnectProxy proxy_;
};

TEST_F(TlsHubTest, EachCaVariableVerifiesTheHubDirectlyAndThroughTheProxy) {
  for (const char* variable : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
    for (const bool proxied : {false, true}) {
      SCOPED_TRACE(std::string(variable) + (proxied ? " through the proxy" : " directly"));
      std::vector<std::string> entries = {std::string(variable) + "=" + certificates_.ca_cert.string()};
      if (proxied) entries.push_back("https_proxy=" + proxy_.url());
      http::GetOptions options;
      options.environment = process::Environment(entries);
      const std::string base = proxied ? hub_.url_as(kHost) : hub_.base_url();
      options.scoped_header = http::ScopedHeader{"Authorization", "Bearer secret", *http::url_origin(base), false};
      CollectingSink sink(200);
      auto got = http::get(base + "/f", options, sink);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(sink.body_, "over tls");
      EXPECT_EQ(hub_.requests().back().headers["authorization"], "Bearer secret");
    }
  }
  const auto requests = proxy_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "CONNECT");
    EXPECT_EQ(request.path, std::string(kHost) + ":" + std::to_string(hub_.port()));
    EXPECT_FALSE(request.has("authorization")) << "the credential never reaches the proxy";
  }
  EXPECT_EQ(http::ca_bundle(process::Environment({"CURL_CA_BUNDLE=/c", "SSL_CERT_FILE=", "REQUESTS_CA_BUNDLE=/r"})),
            (http::CaBundle{"REQUESTS_CA_BUNDLE", "/r"}))
      << "the first set and not empty, in the order SSL_CERT_FILE, REQUESTS_CA_BUNDLE, CURL_CA_BUNDLE";
}

// An https:// proxy: TLS to the proxy, and TLS to the hub inside its tunnel, both verified
// by the one CA bundle of the environment.
TEST_F(TlsHubTest, AnHttpsProxyIsVerifiedByTheSameCaBundle) {
  ConnectProxy tls_proxy(certificates_);
  http::GetOptions options;
  options.environment = process::Environment({"https_proxy=" + tls_proxy.url(),
                                              "SSL_CERT_FILE=" + certificates_.ca_cert.string()});
  CollectingSink sink(200);
  auto got = http::get(hub_.url_as(kHost) + "/f", options, sink);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(sink.body_, "over tls");
  EXPECT_EQ(tls_proxy.tunnels(), 1u);
}

TEST_F(TlsHubTest, AnUntrustedHubIsATransportErrorThatNamesTheCaVariables) {
  struct Case {
    std::vector<std::string> entries;
    std::string says;
  };
  const Case cases[] = {
      {{"https_proxy=" + proxy_.url()}, "name its CA certificate file in SSL_CERT_FILE, REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE"},
      {{"https_proxy=" + proxy_.url(), "SSL_CERT_FILE=/nonexistent/ca.pem"},
       "the CA certificates come from SSL_CERT_FILE=/nonexistent/ca.pem"},
  };
  for (const Case& c : cases) {
    http::GetOptions options;
    options.environment = process::Environment(c.entries);
    CollectingSink sink(200);
    auto got = http::get(hub_.url_as(kHost) + "/f", options, sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::HttpError::Kind::Transport);
    EXPECT_NE(got.error().message.find(c.says), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find("through the proxy " + proxy_.url()), std::string::npos) << got.error().message;
  }
}

TEST_F(TlsHubTest, AProxyThatRefusesTheTunnelIsNamedWithItsStatus) {
  for (const int status : {407, 503}) {
    proxy_.refuse_with({status});
    http::GetOptions options;
    options.environment = process::Environment({"HTTPS_PROXY=http://user:hunter2@127.0.0.1:" +
                                                proxy_.url().substr(proxy_.url().rfind(':') + 1),
                                                "SSL_CERT_FILE=" + certificates_.ca_cert.string()});
    CollectingSink sink(200);
    auto got = http::get(hub_.url_as(kHost) + "/f", options, sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::HttpError::Kind::Proxy);
    EXPECT_EQ(got.error().status, status);
    EXPECT_EQ(got.error().message, "the proxy " + proxy_.url() + " refused the tunnel to " + kHost + ":" +
                                       std::to_string(hub_.port()) + " with HTTP status " + std::to_string(status) +
                                       (status == 407 ? " (proxy authentication required)" : ""));
    EXPECT_EQ(sink.status_, 0) << "the proxy's answer is not the hub's";
  }
}

}  // namespace
}  // namespace korvane
