#include "core/fetch/client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <thread>

#include "core/fetch/fetch_test_support.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::ScriptedTransport;
using testing::TempDir;

using testing::ok;
using testing::status;

struct ClientTest : ::testing::Test {
  TempDir dir;
  FakeClock clock;
  ScriptedTransport transport{clock};
  FetchClient client{transport, dir / "answers", {2s, 4s}, clock};
  std::string error_text(const format::FormatError& e) { return format::display_format_error(e); }
  void set_mtime(const std::string& path, std::int64_t ns) {
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(ClientTest, SpacesEachProvidersRequestsAcrossThreads) {
  const std::string a = "https://openlibrary.org/a.json", b = "https://openlibrary.org/b.json",
                    c = "https://itunes.example/c";
  for (const auto& url : {a, b, c}) transport.script(url, {ok("{}")});
  {
    std::jthread first([&] { ASSERT_TRUE(client.throttled_get("openlibrary", a)); });
    std::jthread second([&] { ASSERT_TRUE(client.throttled_get("openlibrary", b)); });
    std::jthread other([&] { ASSERT_TRUE(client.throttled_get("applebooks", c)); });
  }
  std::map<std::string, std::chrono::nanoseconds> at;
  for (const auto& [url, t] : transport.sent) at[url] = t;
  const auto gap = at[a] > at[b] ? at[a] - at[b] : at[b] - at[a];
  EXPECT_GE(gap, 350ms);
  EXPECT_EQ(at[c], 1000s);  // another provider never waits for them
}

TEST_F(ClientTest, RetriesRefusalsThenLeavesTheProviderAloneForAnHour) {
  const std::string url = "https://openlibrary.org/isbn/9780306406157.json";
  transport.script(url, {status(429), status(429), ok(R"({"title":"T"})")});
  auto third = client.get_json("openlibrary", url);
  ASSERT_TRUE(third) << error_text(third.error());
  EXPECT_EQ((*third)->find("title")->as_string(), "T");
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{2s, 4s}));

  const std::string busy = "https://openlibrary.org/search.json?q=x";
  transport.script(busy, {status(503)});
  auto refused = client.get_json("openlibrary", busy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "invalid answer: openlibrary: HTTP 503 (" + busy + ")");
  EXPECT_EQ(transport.count(busy), 3u);
  EXPECT_TRUE(testing::exists(dir / "answers/refused-openlibrary"));
  set_mtime(dir / "answers/refused-openlibrary", clock.wall - 3599LL * 1'000'000'000);

  // This run, and a new one within the hour: no request, 429 in the message;
  // cached answers are still served.
  FetchClient next_run(transport, dir / "answers", {2s, 4s}, clock);
  for (FetchClient* c : {&client, &next_run}) {
    auto again = c->get_json("openlibrary", busy);
    ASSERT_FALSE(again);
    EXPECT_EQ(error_text(again.error()), "invalid answer: openlibrary: HTTP 429 (" + busy + ")");
    EXPECT_TRUE(c->get_json("openlibrary", url));
  }
  EXPECT_EQ(transport.count(busy), 3u);
  EXPECT_EQ(transport.count(url), 3u);

  // A marker an hour old is ignored.
  set_mtime(dir / "answers/refused-openlibrary", clock.wall - 3600LL * 1'000'000'000);
  transport.script(busy, {ok("[]")});
  FetchClient later(transport, dir / "answers", {2s, 4s}, clock);
  EXPECT_TRUE(later.get_json("openlibrary", busy));
}

TEST_F(ClientTest, KeepsAnswersForAWeekToTheNanosecond) {
  const std::string url = "https://openlibrary.org/works/OL1W.json";
  transport.script(url, {ok(R"({"n":1})"), ok(R"({"n":2})")});
  ASSERT_TRUE(client.get_json("openlibrary", url));
  const std::string path = *client.answer_cache_path(url);
  EXPECT_EQ(testing::read_file(path), R"({"n":1})");
  EXPECT_EQ(path.substr(path.size() - 64).size(), 64u);

  set_mtime(path, clock.wall - 604'800LL * 1'000'000'000);
  auto week = client.get_json("openlibrary", url);
  EXPECT_EQ((*week)->find("n")->as_u64(), 1u);
  EXPECT_EQ(transport.count(url), 1u);

  set_mtime(path, clock.wall - 604'800LL * 1'000'000'000 - 1);
  auto older = client.get_json("openlibrary", url);
  EXPECT_EQ((*older)->find("n")->as_u64(), 2u);
  EXPECT_EQ(transport.count(url), 2u);

  // In the future (the clock was set back): still fresh.
  set_mtime(path, clock.wall + 1'000'000'000LL * 86400);
  EXPECT_TRUE(client.get_json("openlibrary", url));
  EXPECT_EQ(transport.count(url), 2u);
}

TEST_F(ClientTest, CachesNotFoundAsAnEmptyFileAndNeverCachesWhatIsNotJson) {
  const std::string missing = "https://openlibrary.org/isbn/9780000000002.json";
  auto none = client.get_json("openlibrary", missing);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(testing::read_file(*client.answer_cache_path(missing)), "");
  EXPECT_FALSE(*client.get_json("openlibrary", missing));
  EXPECT_EQ(transport.count(missing), 1u);

  const std::string html = "https://openlibrary.org/oops";
  transport.script(html, {ok("<html>")});
  auto bad = client.get_json("openlibrary", html);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(error_text(bad.error()).starts_with("invalid JSON: ")) << error_text(bad.error());
  EXPECT_FALSE(testing::exists(*client.answer_cache_path(html)));

  // A cache file that isn't JSON is fetched again and replaced.
  testing::write_file(*client.answer_cache_path(html), "garbage");
  transport.script(html, {ok("[1]")});
  EXPECT_TRUE(client.get_json("openlibrary", html));
  EXPECT_EQ(testing::read_file(*client.answer_cache_path(html)), "[1]");

  // 400 is "not found" for inventaire only.
  const std::string bad_request = "https://inventaire.io/api/entities?action=by-uris&uris=x";
  transport.script(bad_request, {status(400)});
  EXPECT_FALSE(*client.get_json("inventaire", bad_request));
  auto openlibrary_400 = client.throttled_get("openlibrary", bad_request);
  ASSERT_FALSE(openlibrary_400);
  EXPECT_EQ(error_text(openlibrary_400.error()), "invalid answer: openlibrary: HTTP 400 (" + bad_request + ")");

  transport.script("https://x/down", {ScriptedTransport::Answer(std::unexpected("Couldn't connect to server"))});
  auto down = client.throttled_get("openlibrary", "https://x/down");
  ASSERT_FALSE(down);
  EXPECT_EQ(error_text(down.error()), "invalid connection: openlibrary: Couldn't connect to server (https://x/down)");
}

TEST_F(ClientTest, AReaderNeverSeesAnAnswerCutShort) {
  const std::string url = "https://openlibrary.org/big.json";
  const std::string big = "[\"" + std::string(2'000'000, 'x') + "\"]";
  transport.script(url, {ok(big)});
  ASSERT_TRUE(client.get_json("openlibrary", url));
  const std::string path = *client.answer_cache_path(url);
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::jthread reader([&] {
    while (!done) {
      const std::string seen = testing::read_file(path);
      if (seen != big) ++torn;
    }
  });
  for (int i = 0; i < 20; ++i) {
    set_mtime(path, 0);  // stale, so it is fetched and written again
    ASSERT_TRUE(client.get_json("openlibrary", url));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(ClientTest, WithoutACacheFolderRefusalsLastForTheRun) {
  FetchClient bare(transport, std::nullopt, {2s, 4s}, clock);
  transport.script("https://a/1", {status(503)});
  EXPECT_FALSE(bare.get_json("openlibrary", "https://a/1"));
  EXPECT_FALSE(bare.answer_cache_path("https://a/1"));
  EXPECT_FALSE(testing::exists(dir / "answers"));
  FetchClient fresh(transport, std::nullopt, {2s, 4s}, clock);
  transport.script("https://a/1", {ok("{}")});
  EXPECT_TRUE(fresh.get_json("openlibrary", "https://a/1"));
}

TEST(FetchText, EncodesQueryValuesAndDigests) {
  EXPECT_EQ(encode_query_component("fish & chips"), "fish+%26+chips");
  EXPECT_EQ(encode_query_component("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(encode_query_component("é/?="), "%C3%A9%2F%3F%3D");
  std::array<unsigned char, 32> digest{};
  digest[0] = 0x0a;
  digest[31] = 0xff;
  EXPECT_EQ(hex_digest(digest), "0a" + std::string(60, '0') + "ff");
  EXPECT_EQ(provider_spacing("openlibrary"), 350ms);
  EXPECT_EQ(provider_spacing("applebooks"), 3s);
  EXPECT_EQ(provider_spacing("other"), 1s);
}

}  // namespace
}  // namespace quelp::core
