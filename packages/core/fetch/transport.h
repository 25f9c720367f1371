// What the library code that talks to web services is handed: a transport
// that sends a request and gives back the status and body of every answer,
// whatever the status, with every failure as text. The command that needs one
// builds it over the program's HTTP client; tests hand in their own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelp::core {

enum class HttpMethod : std::uint8_t { Get, Post };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url{};
  // Sent in this order, after the client's own.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sent with a POST (an absent body is an empty one); ignored for a GET.
  std::optional<std::string> body{};
  // With false, a redirect is handed back as the answer instead of followed
  // (a sign-in must not send its credentials on).
  bool follow_redirects = true;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body{};
};

// The largest bodies the transports read.
inline constexpr std::size_t http_transport_body_limit = 64u * 1024 * 1024;
inline constexpr std::size_t fetch_transport_body_limit = 10u * 1024 * 1024;

// For a server the user works with (an Audiobookshelf server): requests with
// their own headers and bodies, and downloads of files of any size.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // The status and the whole body, at most 64 MiB; a longer body is an
  // error, never a cut one.
  virtual std::expected<HttpResponse, std::string> get(const HttpRequest& request) = 0;
  // The status; only an answer of status 200 is written, into the file at
  // `path` (created, or emptied), streamed. Any other status leaves the file
  // neither created nor touched.
  virtual std::expected<std::uint16_t, std::string> download(const HttpRequest& request,
                                                             const std::string& path) = 0;
};

// For metadata look-ups: plain GETs of public services, from several
// threads at once.
class FetchTransport {
 public:
  virtual ~FetchTransport() = default;
  // The status and the whole body, at most 10 MiB.
  virtual std::expected<HttpResponse, std::string> get(const std::string& url) = 0;
};

}  // namespace quelp::core
