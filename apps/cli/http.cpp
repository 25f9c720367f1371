#include "cli/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/platform/shared_library.h"
#include "format/format_error.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::cli {

namespace {

// libcurl's functions. The library is loaded the first time an address is
// parsed or a request made, not when the program starts: it needs some
// thirty libraries of its own, and loading them all would cost every
// command, most of which never go online.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The name libcurl has carried since its interface last changed (7.16).
constexpr const char* curl_soname = "libcurl.so.4";

// The loaded library, set up once for the process, or why it couldn't be.
const std::expected<Curl, std::string>& curl() {
  static const std::expected<Curl, std::string> loaded = []() -> std::expected<Curl, std::string> {
    auto library = core::open_shared_library(curl_soname);
    if (!library)
      return std::unexpected(library.error() + " (quelp needs it to go online; on Debian it is the package libcurl4)");
    Curl api;
    std::vector<std::string> missing;
    auto take = [&](const char* name, auto*& function) { core::take_shared_function(*library, name, function, missing); };
    take("curl_global_init", api.global_init);
    take("curl_free", api.free);
    take("curl_url", api.url);
    take("curl_url_cleanup", api.url_cleanup);
    take("curl_url_get", api.url_get);
    take("curl_url_set", api.url_set);
    take("curl_share_init", api.share_init);
    take("curl_share_setopt", api.share_setopt);
    take("curl_share_cleanup", api.share_cleanup);
    take("curl_easy_init", api.easy_init);
    take("curl_easy_setopt", api.easy_setopt);
    take("curl_easy_getinfo", api.easy_getinfo);
    take("curl_easy_perform", api.easy_perform);
    take("curl_easy_strerror", api.easy_strerror);
    take("curl_easy_cleanup", api.easy_cleanup);
    take("curl_slist_append", api.slist_append);
    take("curl_slist_free_all", api.slist_free_all);
    if (!missing.empty()) return std::unexpected(core::missing_functions_text(curl_soname, missing));
    api.global_init(CURL_GLOBAL_DEFAULT);
    return api;
  }();
  return loaded;
}

}  // namespace

void start_http() { (void)curl(); }

// ---------------------------------------------------------------- addresses

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

struct UrlHandle {
  const Curl* api = curl() ? &*curl() : nullptr;
  CURLU* url = api != nullptr ? api->url() : nullptr;
  ~UrlHandle() {
    if (url != nullptr) api->url_cleanup(url);
  }
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* text = nullptr;
    if (api->url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    api->free(text);
    return out;
  }
};

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  UrlHandle handle;
  if (handle.url == nullptr) return std::nullopt;
  const std::string text(url);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (handle.api->url_set(handle.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  parts.scheme = lower_ascii(handle.part(CURLUPART_SCHEME).value_or(""));
  std::string host = lower_ascii(handle.part(CURLUPART_HOST).value_or(""));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  parts.host = std::move(host);
  if (std::optional<std::string> port = handle.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    unsigned long value = 0;
    for (char c : *port) value = value * 10 + static_cast<unsigned long>(c - '0');
    parts.port = static_cast<std::uint16_t>(value);
  }
  return parts;
}

bool is_loopback_host(std::string_view host) {
  const std::string lower = lower_ascii(host);
  return lower == "127.0.0.1" || lower == "::1" || lower == "localhost";
}

std::string url_without_user_info(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::expected<void, std::string> check_url(const UrlPolicy& policy, std::string_view url) {
  if (!curl()) return std::unexpected(curl().error());
  const std::string shown = url_without_user_info(url);
  std::optional<UrlParts> parts = parse_url(url);
  if (!parts || parts->host.empty()) return std::unexpected("not a web address: " + shown);
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http") {
    if (policy.loopback_http && is_loopback_host(parts->host)) return {};
    if (policy.http_host && equal_ignoring_ascii_case(*policy.http_host, parts->host) &&
        (!policy.http_port || *policy.http_port == parts->port))
      return {};
    return std::unexpected("refused to send a request over plain http: " + shown);
  }
  return std::unexpected("refused an address that isn't https: " + shown);
}

ProxySettings proxy_from_environment(const EnvLookup& env) {
  ProxySettings settings;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::optional<std::string> value = env(name);
    if (!value) continue;
    const std::string text(format::trim_white_space(*value));
    if (text.empty()) continue;
    if (std::size_t scheme_end = text.find("://"); scheme_end != std::string::npos) {
      const std::string scheme = lower_ascii(text.substr(0, scheme_end));
      if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" &&
          scheme != "socks5h")
        continue;
      if (scheme_end + 3 == text.size()) continue;
    }
    settings.proxy = text;
    break;
  }
  settings.no_proxy = env("NO_PROXY");
  if (!settings.no_proxy) settings.no_proxy = env("no_proxy");
  return settings;
}

// ---------------------------------------------------------------- the client

// One connection pool, name cache and TLS session cache for all the
// client's requests, each request on its own handle.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Without libcurl there is no share, and every request says why.
  Shared() {
    if (!curl()) return;
    const Curl& api = *curl();
    share = api.share_init();
    api.share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    api.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    api.share_setopt(share, CURLSHOPT_USERDATA, this);
    api.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    api.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() {
    if (share != nullptr) curl()->share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  start_http();
  shared_ = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return options_; }

namespace {

using Clock = std::chrono::steady_clock;

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop's header and write callbacks see and decide.
struct Hop {
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  bool follow = true;
  std::optional<std::string> location{};  // the answer's Location, as sent
  bool status_handed = false;  // the sink has seen the status
  bool redirect = false;       // a redirect to follow: the body is not wanted
  bool stopped = false;        // the sink wanted no body
  std::optional<std::string> failure{};

  // Decides, once the answer's headers are in, what becomes of its body.
  // False ends the transfer. libcurl works out where a redirect leads only
  // once the whole answer is in, so a redirect is known here by its status
  // and its Location header, and its body (often a short page for
  // browsers) is never read.
  bool decide() {
    long status = 0;
    curl()->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (follow && is_redirect_status(status) && location) {
      redirect = true;
      return false;
    }
    status_handed = true;
    curl_off_t declared = -1;
    curl()->easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    std::optional<std::uint64_t> length;
    if (declared >= 0) length = static_cast<std::uint64_t>(declared);
    auto wanted = sink->on_status(static_cast<std::uint16_t>(status), length);
    if (!wanted) {
      failure = std::move(wanted).error();
      return false;
    }
    if (!*wanted) stopped = true;
    return *wanted;
  }

  // Keeps the first non-empty Location of the answer; every status line
  // (after an interim answer, or a proxy's to CONNECT) starts a new one.
  static std::size_t header(char* data, std::size_t, std::size_t size, void* self) {
    Hop& hop = *static_cast<Hop*>(self);
    std::string_view line(data, size);
    constexpr std::string_view name = "location:";
    if (line.starts_with("HTTP/")) {
      hop.location.reset();
    } else if (!hop.location && line.size() > name.size() &&
               equal_ignoring_ascii_case(line.substr(0, name.size()), name)) {
      // The value without the spaces, tabs and line end around it.
      std::string_view value = line.substr(name.size());
      const std::size_t first = value.find_first_not_of(" \t\r\n");
      value = first == std::string_view::npos ? std::string_view() : value.substr(first);
      value = value.substr(0, value.find_last_not_of(" \t\r\n") + 1);
      if (!value.empty()) hop.location = std::string(value);
    }
    return size;
  }

  static std::size_t write(char* data, std::size_t, std::size_t size, void* self) {
    Hop& hop = *static_cast<Hop*>(self);
    if (!hop.status_handed && !hop.decide()) return CURL_WRITEFUNC_ERROR;
    if (hop.redirect || hop.stopped) return CURL_WRITEFUNC_ERROR;
    if (std::optional<std::string> failed = hop.sink->on_piece(std::string_view(data, size))) {
      hop.failure = std::move(failed);
      return CURL_WRITEFUNC_ERROR;
    }
    return size;
  }
};

// A request's handle, made by a loaded libcurl.
struct CurlHandle {
  const Curl& api;
  CURL* handle = api.easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    api.slist_free_all(headers);
    api.easy_cleanup(handle);
  }
  void add_header(const std::string& line) { headers = api.slist_append(headers, line.c_str()); }
};

// Where a redirect's Location leads from `url`: a relative one resolved
// against it, spaces and bytes outside ASCII percent-encoded as libcurl
// would; none when it can't be made into an address.
std::optional<std::string> redirect_target(const std::string& url, const std::string& location) {
  UrlHandle handle;
  if (handle.url == nullptr || location.find('\0') != std::string::npos) return std::nullopt;
  if (handle.api->url_set(handle.url, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      handle.api->url_set(handle.url, CURLUPART_URL, location.c_str(),
                          CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  return handle.part(CURLUPART_URL);
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (equal_ignoring_ascii_case(n, name)) return true;
  return false;
}

std::string seconds_text(std::uint32_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " seconds";
}

}  // namespace

std::expected<std::uint16_t, std::string> HttpClient::send(const core::HttpRequest& request, const BodySink& sink,
                                                           std::size_t piece_size) {
  const Clock::time_point started = Clock::now();
  std::string url = request.url;
  core::HttpMethod method = request.method;
  std::optional<std::string> body = request.body;
  std::vector<std::pair<std::string, std::string>> headers = request.headers;
  std::optional<UrlParts> origin = parse_url(url);
  const std::string protocols = options_.policy.loopback_http || options_.policy.http_host ? "http,https" : "https";

  for (int redirects = 0;; ++redirects) {
    if (auto allowed = check_url(options_.policy, url); !allowed) return std::unexpected(allowed.error());
    // check_url has loaded libcurl.
    const Curl& api = *curl();
    CurlHandle handle{api};
    if (handle.handle == nullptr) return std::unexpected("couldn't start a request");
    CURL* h = handle.handle;
    char error_text[CURL_ERROR_SIZE] = {};
    Hop hop{.handle = h, .sink = &sink, .follow = request.follow_redirects};

    api.easy_setopt(h, CURLOPT_URL, url.c_str());
    api.easy_setopt(h, CURLOPT_SHARE, shared_->share);
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_limit_ms));
    if (options_.overall_limit_ms) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      const long left = static_cast<long>(*options_.overall_limit_ms) - static_cast<long>(spent);
      if (left <= 0)
        return std::unexpected("no answer within " + seconds_text(*options_.overall_limit_ms));
      api.easy_setopt(h, CURLOPT_TIMEOUT_MS, left);
    }
    if (options_.stall_limit_seconds) {
      api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(*options_.stall_limit_seconds));
    }
    api.easy_setopt(h, CURLOPT_PROXY, options_.proxy.proxy ? options_.proxy.proxy->c_str() : "");
    if (options_.proxy.no_proxy) api.easy_setopt(h, CURLOPT_NOPROXY, options_.proxy.no_proxy->c_str());
    if (options_.ca_file) api.easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
    api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (piece_size != 0) api.easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(piece_size));
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::write);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::header);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &hop);

    for (const auto& [name, value] : headers) handle.add_header(value.empty() ? name + ";" : name + ": " + value);
    if (method == core::HttpMethod::Post) {
      api.easy_setopt(h, CURLOPT_POST, 1L);
      const std::string& data = body ? *body : std::string();
      static const char empty[] = "";
      api.easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : empty);
      api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      // Neither a form's content type nor a wait for "100 Continue" of
      // libcurl's own: the request says what it sends.
      if (!has_header(headers, "Content-Type")) handle.add_header("Content-Type:");
      handle.add_header("Expect:");
    }
    api.easy_setopt(h, CURLOPT_HTTPHEADER, handle.headers);

    const CURLcode done = api.easy_perform(h);
    if (hop.failure) return std::unexpected(*hop.failure);
    long status = 0;
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (done != CURLE_OK && !hop.redirect && !hop.stopped) {
      std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(api.easy_strerror(done));
      if (done == CURLE_OPERATION_TIMEDOUT && options_.stall_limit_seconds && text.starts_with("Operation too slow"))
        text = "the server sent nothing for " + seconds_text(*options_.stall_limit_seconds * 1000);
      return std::unexpected(url_without_user_info(text));
    }
    if (!hop.redirect && !hop.status_handed && !hop.decide() && hop.failure) return std::unexpected(*hop.failure);
    if (!hop.redirect) return static_cast<std::uint16_t>(status);

    // A redirect: the next hop's address, resolved against this one.
    if (redirects >= 10) return std::unexpected("stopped after 10 redirects, at " + url_without_user_info(url));
    const std::optional<std::string> resolved = redirect_target(url, *hop.location);
    std::optional<UrlParts> there = resolved ? parse_url(*resolved) : std::nullopt;
    if (!there)
      return std::unexpected("redirected to something that isn't a web address: " +
                             url_without_user_info(*hop.location));
    const std::string next = *resolved;
    std::optional<UrlParts> here = parse_url(url);
    if (here && here->scheme == "https" && there->scheme != "https")
      return std::unexpected("refused a redirect from https to " + url_without_user_info(next));
    if (!origin || origin->scheme != there->scheme || origin->host != there->host || origin->port != there->port) {
      // Credentials never go on to another origin.
      std::erase_if(headers, [](const auto& header) {
        return equal_ignoring_ascii_case(header.first, "Authorization") ||
               equal_ignoring_ascii_case(header.first, "Cookie");
      });
      body.reset();
      origin = there;
    }
    if (status == 303 || (method == core::HttpMethod::Post && (status == 301 || status == 302))) {
      method = core::HttpMethod::Get;
      body.reset();
      std::erase_if(headers, [](const auto& header) {
        return equal_ignoring_ascii_case(header.first, "Content-Type");
      });
    }
    url = next;
  }
}

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t mib = 1024 * 1024;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::expected<core::HttpResponse, std::string> HttpClient::get_bytes(const core::HttpRequest& request,
                                                                      std::size_t limit) {
  core::HttpResponse response;
  BodySink sink{
      .on_status = [&](std::uint16_t, std::optional<std::uint64_t> declared) -> std::expected<bool, std::string> {
        if (declared && *declared > limit) return std::unexpected("the answer is larger than " + size_text(limit));
        if (declared) response.body.reserve(static_cast<std::size_t>(*declared));
        return true;
      },
      .on_piece = [&](std::string_view piece) -> std::optional<std::string> {
        if (piece.size() > limit - response.body.size()) return "the answer is larger than " + size_text(limit);
        response.body.append(piece);
        return std::nullopt;
      }};
  response.status = TRY(send(request, sink));
  return response;
}

// ---------------------------------------------------------------- transports

std::expected<core::HttpResponse, std::string> CurlHttpTransport::get(const core::HttpRequest& request) {
  return client_.get_bytes(request, core::http_transport_body_limit);
}

std::expected<std::uint16_t, std::string> CurlHttpTransport::download(const core::HttpRequest& request,
                                                                      const std::string& path) {
  int fd = -1;
  auto file_error = [&](int err) { return path + ": " + format::display_io_error(format::IoError::from_errno(err)); };
  BodySink sink{
      .on_status = [&](std::uint16_t status, std::optional<std::uint64_t>) -> std::expected<bool, std::string> {
        if (status != 200) return false;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected(file_error(errno));
        return true;
      },
      .on_piece = [&](std::string_view piece) -> std::optional<std::string> {
        while (!piece.empty()) {
          const ssize_t n = ::write(fd, piece.data(), piece.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return file_error(errno);
          piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return std::nullopt;
      }};
  auto status = client_.send(request, sink, 8192);
  if (fd >= 0 && ::close(fd) != 0 && status) return std::unexpected(file_error(errno));
  return status;
}

std::expected<core::HttpResponse, std::string> CurlFetchTransport::get(const std::string& url) {
  return client_.get_bytes(core::HttpRequest{.url = url}, core::fetch_transport_body_limit);
}

}  // namespace quelp::cli
