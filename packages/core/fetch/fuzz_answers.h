// What the fuzz targets of the look-up's providers share: a transport that
// gives each of a provider's roads (its kinds of request) one answer of the
// input, whatever the order the requests come in from the look-up's
// threads, and the whole look-up of two editions run over it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fetch/client.h"
#include "core/fetch/find.h"
#include "core/fetch/online.h"
#include "core/fetch/provider.h"
#include "core/fetch/transport.h"
#include "core/fuzz_input.h"
#include "format/metadata.h"

namespace quelp::core::fuzz {

// Time that never passes and waits that take none.
class StillClock final : public FetchClock {
 public:
  std::chrono::nanoseconds monotonic_now() override { return std::chrono::seconds(1000); }
  std::int64_t wall_now_ns() override { return 1700000000000000000; }
  void sleep_for(std::chrono::nanoseconds) override {}
};

// The answer of road n is the input's answer n (split_answers, read by
// server_answer); a road with no answer, or an empty one, is not found
// (404).
class RoadTransport final : public FetchTransport {
 public:
  RoadTransport(std::string_view input, std::function<std::size_t(std::string_view url)> road)
      : answers_(split_answers(input)), road_(std::move(road)) {}
  std::expected<HttpResponse, std::string> get(const std::string& url) override {
    const std::size_t n = road_(url);
    if (n >= answers_.size() || answers_[n].empty()) return HttpResponse{.status = 404, .body = ""};
    const ServerAnswer answer = server_answer(answers_[n]);
    return HttpResponse{.status = answer.status, .body = std::string(answer.body)};
  }

 private:
  std::vector<std::string_view> answers_;
  std::function<std::size_t(std::string_view)> road_;
};

// The whole look-up over `provider` alone, answered from the input: first of
// an ebook edition that carries an ISBN and the catalogues' identifiers, then
// of an audiobook known by its title and author only.
inline void look_up_from_answers(const Provider& provider, std::string_view input,
                                 std::function<std::size_t(std::string_view url)> road) {
  RoadTransport transport(input, std::move(road));
  StillClock clock;
  FetchClient client(transport, std::nullopt, {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)}, clock);
  const Provider* providers[] = {&provider};

  LookupSubject ebook;
  ebook.metadata.title = "The Lantern Keeper";
  ebook.metadata.creators.push_back(creator_with_role("Ada Quill", "aut"));
  ebook.metadata.identifiers = {{"inventaire", "wd:Q1"}, {"isbn", "9780306406157"}, {"openlibrary", "OL1M"}};
  ebook.metadata.language = "en";
  ebook.metadata.publisher = "Harbour Press";
  ebook.metadata.published = "2020-05-01";
  ebook.genre_limit = 5;
  ebook.kind = format::EditionKind::Ebook;
  (void)find_edition_online(client, providers, ebook);

  LookupSubject audiobook;
  audiobook.metadata.title = "The Lantern Keeper";
  audiobook.metadata.creators.push_back(creator_with_role("Ada Quill", "aut"));
  audiobook.genre_limit = 5;
  audiobook.kind = format::EditionKind::Audiobook;
  (void)find_edition_online(client, providers, audiobook);
}

}  // namespace quelp::core::fuzz
