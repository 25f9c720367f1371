// A web server on 127.0.0.1 for tests, standing in for the servers the
// program talks to: a thread that answers each request from a table of
// routes (status, headers, body, a delay, a redirect, a dropped connection or
// a stalled body), over plain http or TLS with a certificate made for the
// test, and keeps a log of what it was asked. It never listens anywhere but
// the loopback address, and it stops with the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quelp::testing {

struct StandInRoute {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  int delay_ms = 0;                     // before answering
  bool drop = false;                    // close the connection without an answer
  bool stall = false;                   // send the headers, then nothing
  std::optional<std::string> location{};  // a redirect there (status 302 unless given)
  std::optional<std::size_t> declared_length{};  // a Content-Length other than the body's
  bool no_length = false;               // no Content-Length: the body ends with the connection
  std::optional<std::string> body_file{};  // the body streamed from this file instead
};

struct LoggedRequest {
  std::string method;
  std::string target;  // as sent: a path and query, or a whole URL to a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && ::strncasecmp(n.c_str(), name.data(), name.size()) == 0) return v;
    return std::nullopt;
  }
};

// A certificate and key for "localhost" and 127.0.0.1, made with openssl in
// `folder` for one test; empty paths when openssl isn't there.
struct TestCertificate {
  std::string cert_file, key_file;
};
inline TestCertificate make_test_certificate(const std::string& folder) {
  TestCertificate made{folder + "/cert.pem", folder + "/key.pem"};
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                              "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                              made.key_file + "' -out '" + made.cert_file + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return made;
}

class StandInServer {
 public:
  explicit StandInServer(std::optional<TestCertificate> tls = std::nullopt) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx_, tls->cert_file.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, tls->key_file.c_str(), SSL_FILETYPE_PEM);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~StandInServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}", or https with TLS.
  std::string base() const {
    return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // The answer to requests for `target` (a path with its query); several
  // answers are given in turn, the last one again and again.
  void route(const std::string& target, StandInRoute answer) { route(target, std::vector{std::move(answer)}); }
  void route(const std::string& target, std::vector<StandInRoute> answers) {
    std::lock_guard lock(mutex_);
    routes_[target] = Route{std::move(answers), 0};
  }

  // Answers the requests that no route names; without one they get 404.
  using Handler = std::function<StandInRoute(const LoggedRequest&)>;
  void handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<LoggedRequest> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const LoggedRequest& r : log()) out.push_back(r.target);
    return out;
  }

 private:
  struct Route {
    std::vector<StandInRoute> answers;
    std::size_t next = 0;
  };

  // One connection's reads and writes, plain or through TLS.
  struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;
    ~Stream() {
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    }
    long read(char* data, std::size_t size) {
      if (ssl != nullptr) return SSL_read(ssl, data, static_cast<int>(size));
      return ::recv(fd, data, size, 0);
    }
    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        long n = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
  };

  void accept_loop() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  // Reads one request; none when the connection ends first.
  static std::optional<LoggedRequest> read_request(Stream& stream) {
    std::string data;
    char buffer[8192];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      long n = stream.read(buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    LoggedRequest request;
    std::size_t line_end = data.find("\r\n");
    const std::string first = data.substr(0, line_end);
    const std::size_t space = first.find(' '), space2 = first.rfind(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, space2 - space - 1);
    std::size_t length = 0;
    for (std::size_t at = line_end + 2; at < end;) {
      std::size_t next = data.find("\r\n", at);
      const std::string line = data.substr(at, next - at);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (lower(name) == "content-length") length = std::stoul(value);
      request.headers.emplace_back(std::move(name), std::move(value));
      at = next + 2;
    }
    request.body = data.substr(end + 4);
    while (request.body.size() < length) {
      long n = stream.read(buffer, sizeof buffer);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
  }

  void serve(int fd) {
    Stream stream{fd};
    if (ctx_ != nullptr) {
      stream.ssl = SSL_new(ctx_);
      SSL_set_fd(stream.ssl, fd);
      if (SSL_accept(stream.ssl) <= 0) return;  // the client refused our certificate
    }
    std::optional<LoggedRequest> request = read_request(stream);
    if (!request) return;
    StandInRoute answer;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(*request);
      auto found = routes_.find(request->target);
      if (found == routes_.end() && handler_) {
        answer = handler_(*request);
      } else if (found == routes_.end()) {
        answer.status = 404;
        answer.body = "no such route";
      } else {
        Route& route = found->second;
        answer = route.answers[std::min(route.next, route.answers.size() - 1)];
        ++route.next;
      }
    }
    if (answer.delay_ms > 0 && wait_for_stop(std::chrono::milliseconds(answer.delay_ms))) return;
    if (answer.drop) return;
    int status = answer.status;
    if (answer.location && status == 200) status = 302;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Stand-in\r\n";
    if (answer.location) head += "Location: " + *answer.location + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    std::ifstream file;
    std::size_t length = answer.body.size();
    if (answer.body_file) {
      file.open(*answer.body_file, std::ios::binary | std::ios::ate);
      length = file ? static_cast<std::size_t>(file.tellg()) : 0;
      file.seekg(0);
    }
    if (!answer.no_length)
      head += "Content-Length: " + std::to_string(answer.declared_length.value_or(length)) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (answer.stall) {
      stream.write(head);
      wait_for_stop(std::chrono::seconds(30));
      return;
    }
    if (!answer.body_file) {
      stream.write(head + answer.body);
      return;
    }
    if (!stream.write(head)) return;
    std::vector<char> piece(1 << 16);
    while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0)
      if (!stream.write(std::string_view(piece.data(), static_cast<std::size_t>(file.gcount())))) return;
  }

  // True when the server is stopping.
  bool wait_for_stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return stopped_.wait_for(lock, limit, [this] { return stopping_; });
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  Handler handler_;
  std::vector<LoggedRequest> log_;
  std::vector<std::thread> connections_;
};

}  // namespace quelp::testing
