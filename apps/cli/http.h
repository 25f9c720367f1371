// The program's HTTP client over libcurl, and the transports built on it.
//
// Every address a request goes to, the first and every redirect's, passes
// one check first: https anywhere, plain http only where the client was
// told it may go (this machine under a test address, or the one server the
// user typed with http://). Redirects are followed here rather than by
// libcurl, at most 10, never from https to http, and credentials (the
// Authorization and Cookie headers, a request's body) are dropped once the
// origin changes. Bodies are counted as they arrive, so a limit holds
// whatever length the server declares.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar/parser.h"
#include "core/fetch/transport.h"

namespace quelp::cli {

// Starts libcurl for the process; later calls do nothing.
void start_http();

// Where plain http may go.
struct UrlPolicy {
  // http to 127.0.0.1, ::1 or localhost, on any port (test servers).
  bool loopback_http = false;
  // http to this one host and port, as the user typed it.
  std::optional<std::string> http_host{};
  std::optional<std::uint16_t> http_port{};
};

// The parts of an absolute URL that the policy looks at; none when the text
// is not an absolute URL. The scheme and host are lower-case, an IPv6 host
// without its brackets; the port is the scheme's default when none is given.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};
std::optional<UrlParts> parse_url(std::string_view url);

bool is_loopback_host(std::string_view host);

// Whether a request may go to `url`; the reason as text when it may not.
std::expected<void, std::string> check_url(const UrlPolicy& policy, std::string_view url);

// The URL with its user name and password left out, for messages.
std::string url_without_user_info(std::string_view url);

// The proxy from the environment: the first of ALL_PROXY, all_proxy,
// HTTPS_PROXY, https_proxy, HTTP_PROXY and http_proxy whose trimmed value is
// a proxy address (http, https, socks4, socks4a, socks5 or socks5h, or no
// scheme), with NO_PROXY (else no_proxy) naming hosts reached directly.
struct ProxySettings {
  std::optional<std::string> proxy{};
  std::optional<std::string> no_proxy{};
};
ProxySettings proxy_from_environment(const EnvLookup& env);

struct HttpClientOptions {
  UrlPolicy policy;
  ProxySettings proxy;
  // For the whole request, redirects included; none without.
  std::optional<std::uint32_t> overall_limit_ms;
  std::uint32_t connect_limit_ms = 10'000;
  // A request fails when nothing arrives for this long.
  std::optional<std::uint32_t> stall_limit_seconds;
  // Certificates to trust instead of the system's; only tests give one.
  std::optional<std::string> ca_file;
};

// What a request's answer is handed to, hop by hop: the final answer's
// status first, then its body in pieces.
struct BodySink {
  // Whether to read the body of an answer with this status; with false the
  // request ends with the status alone, with an error text it fails.
  std::function<std::expected<bool, std::string>(std::uint16_t status, std::optional<std::uint64_t> declared_length)>
      on_status;
  // Takes a piece of the body; an error text ends the request with it.
  std::function<std::optional<std::string>(std::string_view piece)> on_piece;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, following redirects as the request allows; the final
  // status, or the failure as text. Safe to call from several threads.
  std::expected<std::uint16_t, std::string> send(const core::HttpRequest& request, const BodySink& sink,
                                                 std::size_t piece_size = 0);

  // The status and body, the body at most `limit` bytes.
  std::expected<core::HttpResponse, std::string> get_bytes(const core::HttpRequest& request, std::size_t limit);

  const HttpClientOptions& options() const;

 private:
  struct Shared;
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// The transport of a server the user works with.
class CurlHttpTransport final : public core::HttpTransport {
 public:
  explicit CurlHttpTransport(HttpClientOptions options) : client_(std::move(options)) {}
  std::expected<core::HttpResponse, std::string> get(const core::HttpRequest& request) override;
  std::expected<std::uint16_t, std::string> download(const core::HttpRequest& request,
                                                     const std::string& path) override;

 private:
  HttpClient client_;
};

// The transport of metadata look-ups.
class CurlFetchTransport final : public core::FetchTransport {
 public:
  explicit CurlFetchTransport(HttpClientOptions options) : client_(std::move(options)) {}
  std::expected<core::HttpResponse, std::string> get(const std::string& url) override;

 private:
  HttpClient client_;
};

}  // namespace quelp::cli
