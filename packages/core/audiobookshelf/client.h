// Talking to an Audiobookshelf server: the check that an address is one,
// signing in, and the client that sends the signed-in requests. Every
// request of the client carries "Bearer {access token}"; when the server
// answers 401 and a refresh token is held, the client asks for a new access
// token once and sends the request again. Requests that get no answer at
// all are counted, so an import can stop once a server has gone away.
//
// Tokens and passwords live only in these values: no text this module
// gives back (errors included) ever holds one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/fetch/transport.h"
#include "format/json.h"

namespace quelp::core {

// The address as typed without its trailing "/"s, "https://" put in front
// when it has no "://".
std::string audiobookshelf_base_address(std::string_view typed);

// A server ID as one percent-encoded path segment: only letters, digits, "-",
// "_" and "~" stay as they are, so "/", "?", "#", "%" and dots can't change
// the request.
std::string audiobookshelf_path_segment(std::string_view id);

// GET "{base}/status": fine when it answers 200 with an object whose `app`
// is exactly "audiobookshelf". Errors: "Couldn't reach {base}: {reason}",
// "The server answered {status}.", "The server's answer wasn't understood:
// {JSON error}", "{base} isn't an Audiobookshelf server.".
std::expected<void, std::string> check_audiobookshelf_server(HttpTransport& transport, const std::string& base);

struct AudiobookshelfTokens {
  std::string access;
  std::optional<std::string> refresh;
};

// The sign-in body, {"username": …, "password": …}, made by the JSON writer.
std::string audiobookshelf_login_body(std::string_view username, std::string_view password);

// The tokens of a sign-in answer: with status 200, `user.accessToken` (else
// the older `user.token`) and `user.refreshToken`; otherwise "The server
// answered {status}." or "The server's answer wasn't understood: {reason}".
std::expected<AudiobookshelfTokens, std::string> parse_audiobookshelf_login(const HttpResponse& answer);

// POST "{base}/login" with the JSON body, asking for tokens, never following
// a redirect (the credentials go to this address only). A 401 is "The
// username or password isn't right."; a redirect is "The server answered
// 302." and the like.
std::expected<AudiobookshelfTokens, std::string> sign_in_audiobookshelf(HttpTransport& transport,
                                                                       const std::string& base,
                                                                       std::string_view username,
                                                                       std::string_view password);

struct AudiobookshelfClient {
  std::string base;
  HttpTransport* transport = nullptr;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint32_t page_size = 100;
  std::uint32_t failed_requests = 0;  // requests that got no answer
};

// GET "{base}{path}" (path and query, IDs already encoded) as JSON, status
// 200 only. Errors: "Couldn't reach {base}: {reason}" (counted as a failed
// request), "The server answered {status}.", "The server's answer wasn't
// understood: {reason}".
std::expected<format::JsonValue, std::string> audiobookshelf_get_json(AudiobookshelfClient& client,
                                                                      std::string_view path);

// Downloads "{base}{path}" into the file at `file`, streamed; only a 200
// answer is written. Errors as for audiobookshelf_get_json.
std::expected<void, std::string> audiobookshelf_download(AudiobookshelfClient& client, std::string_view path,
                                                         const std::string& file);

}  // namespace quelp::core
