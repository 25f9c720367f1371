// The HTTP client and transports against the stand-in server on 127.0.0.1:
// statuses and bodies as answered, headers as given, limits counted as the
// body arrives, downloads written only for a 200, redirects checked hop by
// hop, proxies and TLS. Addresses off this machine are tested on the address
// check alone: nothing here leaves the loopback range.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "cli/http.h"
#include "core/platform/test_support.h"
#include "support/http_stand_in.h"

namespace quelp::cli {
namespace {

using core::HttpMethod;
using core::HttpRequest;
using testing::StandInRoute;
using testing::StandInServer;

HttpClientOptions loopback_options() {
  HttpClientOptions options;
  options.policy.loopback_http = true;
  return options;
}

TEST(HttpTransport, HandsBackEveryStatusWithItsBody) {
  StandInServer server;
  server.route("/missing", StandInRoute{.status = 404, .body = "not here"});
  server.route("/fine", StandInRoute{.body = "here"});
  CurlHttpTransport transport(loopback_options());
  auto missing = transport.get(HttpRequest{.url = server.base() + "/missing"});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");
  CurlFetchTransport fetch(loopback_options());
  auto fine = fetch.get(server.base() + "/fine");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->status, 200);
  EXPECT_EQ(fine->body, "here");
}

TEST(HttpTransport, SendsHeadersInOrderAndAnEmptyPostWithZeroLength) {
  StandInServer server;
  server.route("/login", StandInRoute{.body = "{}"});
  CurlHttpTransport transport(loopback_options());
  HttpRequest request{.method = HttpMethod::Post,
                      .url = server.base() + "/login",
                      .headers = {{"X-Zeta", "1"}, {"X-Alpha", "2"}, {"X-Mid", "3"}}};
  ASSERT_TRUE(transport.get(request));
  auto log = server.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].header("Content-Length"), "0");
  EXPECT_EQ(log[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(log[0].header("User-Agent"), std::nullopt);
  std::vector<std::string> ours;
  for (const auto& [name, value] : log[0].headers)
    if (name.starts_with("X-")) ours.push_back(name + "=" + value);
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Zeta=1", "X-Alpha=2", "X-Mid=3"}));

  request.body = R"({"username":"u"})";
  request.headers = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(transport.get(request));
  log = server.log();
  EXPECT_EQ(log[1].body, R"({"username":"u"})");
  EXPECT_EQ(log[1].header("Content-Type"), "application/json");
}

TEST(HttpTransport, FailsOnBodiesOverTheLimitWhateverTheServerDeclares) {
  StandInServer server;
  const std::string over(core::fetch_transport_body_limit + 1, 'x');
  server.route("/declared", StandInRoute{.body = over});
  server.route("/undeclared", StandInRoute{.body = over, .no_length = true});
  server.route("/exact", StandInRoute{.body = std::string(core::fetch_transport_body_limit, 'y'), .no_length = true});
  CurlFetchTransport fetch(loopback_options());
  for (const char* path : {"/declared", "/undeclared"}) {
    auto got = fetch.get(server.base() + path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), "the answer is larger than 10 MiB") << path;
  }
  auto exact = fetch.get(server.base() + "/exact");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), core::fetch_transport_body_limit);
}

TEST(HttpTransport, DownloadsOnlyTheBodyOfAFinal200) {
  StandInServer server;
  server.route("/moved", StandInRoute{.location = "/file"});
  server.route("/file", StandInRoute{.body = std::string(100'000, 'a') + "end"});
  server.route("/forbidden", StandInRoute{.status = 403, .body = "no"});
  core::testing::TempDir dir;
  CurlHttpTransport transport(loopback_options());

  auto moved = transport.download(HttpRequest{.url = server.base() + "/moved"}, dir / "book.m4b");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, 200);
  EXPECT_EQ(core::testing::read_file(dir / "book.m4b"), std::string(100'000, 'a') + "end");

  auto forbidden = transport.download(HttpRequest{.url = server.base() + "/forbidden"}, dir / "nothing");
  ASSERT_TRUE(forbidden) << forbidden.error();
  EXPECT_EQ(*forbidden, 403);
  EXPECT_FALSE(core::testing::exists(dir / "nothing"));

  auto nowhere = transport.download(HttpRequest{.url = server.base() + "/file"}, dir / "missing/book.m4b");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), dir / "missing/book.m4b" + ": No such file or directory (os error 2)");
  EXPECT_FALSE(core::testing::exists(dir / "missing"));
}

TEST(HttpTransport, FollowsRedirectsThatCarryAPageOfTheirOwn) {
  StandInServer server;
  server.route("/file", StandInRoute{.body = "final"});
  server.route("/a%20file", StandInRoute{.body = "final"});
  server.route("/page", StandInRoute{.body = "Found. Redirecting to /file", .location = "/file"});
  server.route("/spaced", StandInRoute{.status = 301, .body = "Moved", .location = "a file"});
  core::testing::TempDir dir;
  CurlHttpTransport transport(loopback_options());
  for (const char* path : {"/page", "/spaced"}) {
    auto got = transport.get(HttpRequest{.url = server.base() + path});
    ASSERT_TRUE(got) << path << ": " << got.error();
    EXPECT_EQ(got->status, 200) << path;
    EXPECT_EQ(got->body, "final") << path;
    auto saved = transport.download(HttpRequest{.url = server.base() + path}, dir / "saved");
    ASSERT_TRUE(saved) << path << ": " << saved.error();
    EXPECT_EQ(*saved, 200) << path;
    EXPECT_EQ(core::testing::read_file(dir / "saved"), "final") << path;
  }
}

TEST(HttpTransport, DropsCredentialsWhenARedirectLeavesTheOrigin) {
  StandInServer first, second;
  first.route("/same", StandInRoute{.location = "/here"});
  first.route("/here", StandInRoute{.body = "ok"});
  first.route("/away", StandInRoute{.status = 307, .location = second.base() + "/there"});
  second.route("/there", StandInRoute{.body = "ok"});
  CurlHttpTransport transport(loopback_options());
  const std::vector<std::pair<std::string, std::string>> secrets = {{"Authorization", "Bearer token"},
                                                                    {"Cookie", "session=1"}};

  ASSERT_TRUE(transport.get(HttpRequest{.url = first.base() + "/same", .headers = secrets}));
  EXPECT_EQ(first.log().back().header("Authorization"), "Bearer token");

  auto away = transport.get(
      HttpRequest{.method = HttpMethod::Post, .url = first.base() + "/away", .headers = secrets, .body = "password"});
  ASSERT_TRUE(away) << away.error();
  ASSERT_EQ(second.log().size(), 1u);
  const testing::LoggedRequest there = second.log()[0];
  EXPECT_EQ(there.header("Authorization"), std::nullopt);
  EXPECT_EQ(there.header("Cookie"), std::nullopt);
  EXPECT_EQ(there.body, "");
}

TEST(HttpTransport, RefusesRedirectsToOtherSchemesAndCanBeToldNotToFollow) {
  StandInServer server;
  server.route("/file", StandInRoute{.location = "file:///etc/passwd"});
  server.route("/ftp", StandInRoute{.location = "ftp://127.0.0.1/x"});
  server.route("/sign-in", StandInRoute{.location = "/elsewhere"});
  core::testing::TempDir dir;
  CurlHttpTransport transport(loopback_options());
  auto file = transport.download(HttpRequest{.url = server.base() + "/file"}, dir / "out");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("file:///etc/passwd"), std::string::npos) << file.error();
  EXPECT_FALSE(core::testing::exists(dir / "out"));
  auto ftp = transport.get(HttpRequest{.url = server.base() + "/ftp"});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error(), "refused an address that isn't https: ftp://127.0.0.1/x");

  auto sign_in = transport.get(
      HttpRequest{.method = HttpMethod::Post, .url = server.base() + "/sign-in", .follow_redirects = false});
  ASSERT_TRUE(sign_in) << sign_in.error();
  EXPECT_EQ(sign_in->status, 302);
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/file", "/ftp", "/sign-in"}));
}

TEST(HttpTransport, StopsAfterTenRedirects) {
  StandInServer server;
  for (int i = 0; i < 12; ++i)
    server.route("/r" + std::to_string(i), StandInRoute{.location = "/r" + std::to_string(i + 1)});
  server.route("/r12", StandInRoute{.body = "end"});
  server.route("/s0", StandInRoute{.location = "/r3"});
  CurlFetchTransport fetch(loopback_options());
  auto far = fetch.get(server.base() + "/r0");
  ASSERT_FALSE(far);
  EXPECT_NE(far.error().find("after 10 redirects"), std::string::npos) << far.error();
  auto ten = fetch.get(server.base() + "/r2");  // r2 … r12: ten redirects
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->body, "end");
}

TEST(HttpTransport, GivesUpOnAStalledServerAndAtTheOverallLimit) {
  StandInServer server;
  server.route("/stall", StandInRoute{.body = std::string(1000, 's'), .stall = true});
  server.route("/slow", StandInRoute{.body = "late", .delay_ms = 3000});
  HttpClientOptions stall = loopback_options();
  stall.stall_limit_seconds = 1;
  CurlHttpTransport transport(stall);
  auto stalled = transport.get(HttpRequest{.url = server.base() + "/stall"});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "the server sent nothing for 1 second");

  HttpClientOptions limited = loopback_options();
  limited.overall_limit_ms = 300;
  CurlFetchTransport fetch(limited);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch.get(server.base() + "/slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(HttpTransport, AnswersManyThreadsAtOnce) {
  StandInServer server;
  for (int i = 0; i < 16; ++i) server.route("/" + std::to_string(i), StandInRoute{.body = std::to_string(i * i)});
  CurlFetchTransport fetch(loopback_options());
  std::vector<std::string> bodies(16);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] {
        auto got = fetch.get(server.base() + "/" + std::to_string(i));
        bodies[static_cast<std::size_t>(i)] = got ? got->body : got.error();
      });
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bodies[static_cast<std::size_t>(i)], std::to_string(i * i));
}

TEST(HttpTransport, GoesThroughTheProxyOfTheEnvironment) {
  StandInServer proxy;
  proxy.route("http://127.0.0.1:9/book", StandInRoute{.body = "through the proxy"});
  auto env = [&](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto found = vars.find(std::string(name));
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
  };
  HttpClientOptions options = loopback_options();
  options.proxy = proxy_from_environment(env({{"HTTP_PROXY", "  " + proxy.base() + " "}}));
  CurlFetchTransport fetch(options);
  auto got = fetch.get("http://127.0.0.1:9/book");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "through the proxy");

  // The first usable one, in the order ALL_PROXY, all_proxy, HTTPS_PROXY,
  // https_proxy, HTTP_PROXY, http_proxy; NO_PROXY before no_proxy.
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> proxy, no_proxy;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"ALL_PROXY", ""}, {"https_proxy", "proxy:3128"}}, "proxy:3128", std::nullopt},
      {{{"all_proxy", "ftp://proxy:21"}, {"HTTP_PROXY", "socks5h://p:1080"}}, "socks5h://p:1080", std::nullopt},
      {{{"HTTPS_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}, "http://a:1", std::nullopt},
      {{{"http_proxy", "http://b:2"}, {"NO_PROXY", "example.org"}, {"no_proxy", "x"}}, "http://b:2", "example.org"},
      {{{"no_proxy", "x"}}, std::nullopt, "x"},
  };
  for (const Case& c : cases) {
    ProxySettings settings = proxy_from_environment(env(c.vars));
    EXPECT_EQ(settings.proxy, c.proxy);
    EXPECT_EQ(settings.no_proxy, c.no_proxy);
  }
}

TEST(HttpTransport, ChecksEveryAddressAgainstItsPolicy) {
  UrlPolicy https_only;
  UrlPolicy loopback{.loopback_http = true};
  UrlPolicy typed{.http_host = "abs.home", .http_port = 13378};
  struct Case {
    const UrlPolicy* policy;
    std::string url;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {&https_only, "https://openlibrary.org/search.json", ""},
      {&https_only, "http://openlibrary.org/search.json", "refused to send a request over plain http: http://openlibrary.org/search.json"},
      {&https_only, "http://127.0.0.1:8080/x", "refused to send a request over plain http: http://127.0.0.1:8080/x"},
      {&loopback, "http://127.0.0.1:8080/x", ""},
      {&loopback, "http://[::1]:8080/x", ""},
      {&loopback, "http://LOCALHOST/x", ""},
      {&loopback, "http://192.168.1.2/x", "refused to send a request over plain http: http://192.168.1.2/x"},
      {&typed, "http://abs.home:13378/api", ""},
      {&typed, "http://abs.home:8080/api", "refused to send a request over plain http: http://abs.home:8080/api"},
      {&typed, "http://other.home:13378/api", "refused to send a request over plain http: http://other.home:13378/api"},
      {&loopback, "ftp://127.0.0.1/x", "refused an address that isn't https: ftp://127.0.0.1/x"},
      {&loopback, "file:///etc/passwd", "not a web address: file:///etc/passwd"},
      {&loopback, "127.0.0.1/x", "not a web address: 127.0.0.1/x"},
      {&https_only, "http://user:secret@example.org/", "refused to send a request over plain http: http://example.org/"},
  };
  for (const Case& c : cases) {
    auto checked = check_url(*c.policy, c.url);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.url;
  }
}

class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    certificate_ = testing::make_test_certificate(dir_.path());
    if (certificate_.cert_file.empty()) GTEST_SKIP() << "openssl isn't installed, so no test certificate can be made";
  }
  core::testing::TempDir dir_;
  testing::TestCertificate certificate_;
};

TEST_F(HttpTls, TrustsOnlyTheCertificatesItIsGiven) {
  StandInServer server(certificate_);
  server.route("/version", StandInRoute{.body = "1.0.0"});
  server.route("/down", StandInRoute{.location = "http://127.0.0.1:" + std::to_string(server.port()) + "/version"});

  CurlFetchTransport system_roots(HttpClientOptions{});
  EXPECT_FALSE(system_roots.get(server.base() + "/version"));

  HttpClientOptions trusted = loopback_options();
  trusted.ca_file = certificate_.cert_file;
  CurlFetchTransport fetch(trusted);
  auto got = fetch.get(server.base() + "/version");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "1.0.0");
  auto down = fetch.get(server.base() + "/down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "refused a redirect from https to http://127.0.0.1:" + std::to_string(server.port()) +
                              "/version");
}

}  // namespace
}  // namespace quelp::cli
