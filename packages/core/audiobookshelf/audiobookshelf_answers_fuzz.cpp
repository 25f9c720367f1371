// libFuzzer target for an Audiobookshelf server's answers, as an import
// reads them: the input holds the answers of the server's roads, separated
// by lines "----" (a road asked several times, such as each page of a
// listing, gets the same answer each time): the status check, the sign-in,
// the user, the libraries, a library's items, its collections, the
// playlists, an item, its listening sessions, and the ebook, audio file and
// cover downloads. The check, the sign-in and the whole walk are read, then
// the first few items are fetched with their files. Run with tools/fuzz
// audiobookshelf_answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/audiobookshelf/client.h"
#include "core/audiobookshelf/fetch.h"
#include "core/audiobookshelf/walk.h"
#include "core/fetch/transport.h"
#include "core/fuzz_input.h"

namespace {

using namespace quelp::core;

// The road of a request path, in the order the input gives the answers.
std::size_t road_of(std::string_view url) {
  const std::string_view path = url.substr(std::string_view("http://abs.test").size());
  auto has = [&](std::string_view part) { return path.find(part) != std::string_view::npos; };
  if (path.starts_with("/status")) return 0;
  if (path.starts_with("/login")) return 1;
  if (path.starts_with("/api/me/item/listening-sessions/")) return 8;
  if (path.starts_with("/api/me")) return 2;
  if (path.starts_with("/api/libraries/") && has("/collections")) return 5;
  if (path.starts_with("/api/libraries/")) return 4;
  if (path.starts_with("/api/libraries")) return 3;
  if (path.starts_with("/api/playlists")) return 6;
  if (has("/ebook")) return 9;
  if (has("/download")) return 10;
  if (has("/cover")) return 11;
  return 7;
}

class Server final : public HttpTransport {
 public:
  explicit Server(std::string_view input) : answers_(fuzz::split_answers(input)) {}
  std::expected<HttpResponse, std::string> get(const HttpRequest& request) override {
    const std::size_t road = road_of(request.url);
    if (road >= answers_.size()) return std::unexpected(std::string("connection refused"));
    const fuzz::ServerAnswer answer = fuzz::server_answer(answers_[road]);
    return HttpResponse{.status = answer.status, .body = std::string(answer.body)};
  }
  std::expected<std::uint16_t, std::string> download(const HttpRequest& request, const std::string& path) override {
    auto answer = get(request);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == 200) fuzz::write_whole_file(path, answer->body);
    return answer->status;
  }

 private:
  std::vector<std::string_view> answers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server server(fuzz::input_text(data, size));
  const std::string base = "http://abs.test";
  (void)check_audiobookshelf_server(server, base);
  auto login = server.get(HttpRequest{.method = HttpMethod::Post, .url = base + "/login"});
  if (login) (void)parse_audiobookshelf_login(*login);

  AudiobookshelfClient client{
      .base = base, .transport = &server, .access_token = "token", .refresh_token = std::nullopt, .page_size = 2};
  (void)fetch_audiobookshelf_user(client);
  auto walk = walk_audiobookshelf_libraries(client);
  if (!walk) return 0;
  const std::string staging = fuzz::fresh_scratch_folder("staging");
  for (std::size_t i = 0; i < walk->items.size() && i < 3; ++i)
    (void)fetch_audiobookshelf_item(client, walk->items[i], staging, i, {}, true);
  return 0;
}
