#include "core/audiobookshelf/client.h"

#include <functional>

#include "format/json_error.h"
#include "format/result.h"

namespace quelp::core {

namespace {

std::string answered(std::uint16_t status) { return "The server answered " + std::to_string(status) + "."; }

std::string not_understood(std::string_view reason) {
  return "The server's answer wasn't understood: " + std::string(reason);
}

std::string unreachable(const std::string& base, std::string_view reason) {
  return "Couldn't reach " + base + ": " + std::string(reason);
}

std::expected<format::JsonValue, std::string> parse_answer(std::string_view body) {
  auto parsed = format::parse_json(body);
  if (!parsed) return std::unexpected(not_understood(format::display_json_error(parsed.error())));
  return std::move(*parsed);
}

const std::string* string_member(const format::JsonValue* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const format::JsonValue* value = object->find(key);
  const std::string* text = value != nullptr ? value->if_string() : nullptr;
  return text != nullptr && !text->empty() ? text : nullptr;
}

// The tokens of a `user` object: its access token (or the older `token`)
// and, when present, its refresh token.
std::expected<AudiobookshelfTokens, std::string> tokens_of_user(const format::JsonValue& answer) {
  const format::JsonValue* user = answer.find("user");
  if (user == nullptr || !user->is_object()) return std::unexpected(not_understood("it has no user"));
  const std::string* access = string_member(user, "accessToken");
  if (access == nullptr) access = string_member(user, "token");
  if (access == nullptr) return std::unexpected(not_understood("it has no access token"));
  AudiobookshelfTokens tokens{*access, std::nullopt};
  if (const std::string* refresh = string_member(user, "refreshToken")) tokens.refresh = *refresh;
  return tokens;
}

// Asks for a new access token with the refresh token; true when the client
// holds a new one.
bool refresh_access_token(AudiobookshelfClient& client) {
  HttpRequest request{.method = HttpMethod::Post,
                      .url = client.base + "/auth/refresh",
                      .headers = {{"x-refresh-token", *client.refresh_token}},
                      .body = std::string(),
                      .follow_redirects = false};
  auto answer = client.transport->get(request);
  if (!answer) {
    ++client.failed_requests;
    return false;
  }
  if (answer->status != 200) return false;
  auto parsed = format::parse_json(answer->body);
  if (!parsed) return false;
  auto tokens = tokens_of_user(*parsed);
  if (!tokens) return false;
  client.access_token = std::move(tokens->access);
  if (tokens->refresh) client.refresh_token = std::move(tokens->refresh);
  return true;
}

// Sends a signed-in request through `send` (which is handed the request
// and gives the status or the transport's failure), refreshing the access
// token once after a 401.
std::expected<std::uint16_t, std::string> send_signed_in(
    AudiobookshelfClient& client, std::string_view path,
    const std::function<std::expected<std::uint16_t, std::string>(const HttpRequest&)>& send) {
  for (int attempt = 0;; ++attempt) {
    HttpRequest request{.url = client.base + std::string(path),
                        .headers = {{"Authorization", "Bearer " + client.access_token}}};
    auto status = send(request);
    if (!status) {
      ++client.failed_requests;
      return std::unexpected(unreachable(client.base, status.error()));
    }
    if (*status == 401 && attempt == 0 && client.refresh_token && refresh_access_token(client)) continue;
    return *status;
  }
}

}  // namespace

std::string audiobookshelf_base_address(std::string_view typed) {
  std::string base(typed);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.find("://") == std::string::npos) base = "https://" + base;
  return base;
}

std::string audiobookshelf_path_segment(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::expected<void, std::string> check_audiobookshelf_server(HttpTransport& transport, const std::string& base) {
  auto answer = transport.get(HttpRequest{.url = base + "/status"});
  if (!answer) return std::unexpected(unreachable(base, answer.error()));
  if (answer->status != 200) return std::unexpected(answered(answer->status));
  const format::JsonValue status = TRY(parse_answer(answer->body));
  const format::JsonValue* app = status.find("app");
  if (app == nullptr || app->if_string() == nullptr || *app->if_string() != "audiobookshelf")
    return std::unexpected(base + " isn't an Audiobookshelf server.");
  return {};
}

std::string audiobookshelf_login_body(std::string_view username, std::string_view password) {
  std::string body;
  format::JsonWriter writer(body);
  writer.begin_object().key("username").string(username).key("password").string(password).end_object();
  return body;
}

std::expected<AudiobookshelfTokens, std::string> parse_audiobookshelf_login(const HttpResponse& answer) {
  if (answer.status != 200) return std::unexpected(answered(answer.status));
  const format::JsonValue parsed = TRY(parse_answer(answer.body));
  return tokens_of_user(parsed);
}

std::expected<AudiobookshelfTokens, std::string> sign_in_audiobookshelf(HttpTransport& transport,
                                                                       const std::string& base,
                                                                       std::string_view username,
                                                                       std::string_view password) {
  HttpRequest request{.method = HttpMethod::Post,
                      .url = base + "/login",
                      .headers = {{"Content-Type", "application/json"}, {"x-return-tokens", "true"}},
                      .body = audiobookshelf_login_body(username, password),
                      .follow_redirects = false};
  auto answer = transport.get(request);
  if (!answer) return std::unexpected(unreachable(base, answer.error()));
  if (answer->status == 401) return std::unexpected("The username or password isn't right.");
  return parse_audiobookshelf_login(*answer);
}

std::expected<format::JsonValue, std::string> audiobookshelf_get_json(AudiobookshelfClient& client,
                                                                      std::string_view path) {
  std::string body;
  const std::uint16_t status = TRY(send_signed_in(
      client, path, [&](const HttpRequest& request) -> std::expected<std::uint16_t, std::string> {
        auto answer = client.transport->get(request);
        if (!answer) return std::unexpected(answer.error());
        body = std::move(answer->body);
        return answer->status;
      }));
  if (status != 200) return std::unexpected(answered(status));
  return parse_answer(body);
}

std::expected<void, std::string> audiobookshelf_download(AudiobookshelfClient& client, std::string_view path,
                                                         const std::string& file) {
  const std::uint16_t status = TRY(send_signed_in(
      client, path, [&](const HttpRequest& request) { return client.transport->download(request, file); }));
  if (status != 200) return std::unexpected(answered(status));
  return {};
}

}  // namespace quelp::core
