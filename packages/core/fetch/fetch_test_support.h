// A fetch transport and clock for tests of the look-up: answers scripted
// per URL, and each thread on its own time, moved on only by its sleeps.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/fetch/client.h"

namespace quelp::core::testing {

using namespace std::chrono_literals;

// Each thread keeps its own time: it starts at the shared start and moves on
// only by its own sleeps, so that threads sleeping at once don't add up.
class FakeClock final : public FetchClock {
 public:
  std::chrono::nanoseconds monotonic_now() override { return 1000s + offset(); }
  std::int64_t wall_now_ns() override { return wall.load(); }
  void sleep_for(std::chrono::nanoseconds span) override {
    offset() += span;
    std::lock_guard lock(mutex);
    sleeps.push_back(span);
  }
  static std::chrono::nanoseconds& offset() {
    thread_local std::chrono::nanoseconds mine{0};
    return mine;
  }
  // The wall clock starts at the real time, as files written get it.
  std::atomic<std::int64_t> wall{system_fetch_clock().wall_now_ns()};
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> sleeps;
};

// Answers scripted per URL, in turn (the last again and again); records
// each request with the asking thread's time.
class ScriptedTransport final : public FetchTransport {
 public:
  using Answer = std::expected<HttpResponse, std::string>;
  explicit ScriptedTransport(FakeClock& clock) : clock_(clock) {}
  void script(const std::string& url, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_[url] = std::deque<Answer>(answers.begin(), answers.end());
  }
  std::expected<HttpResponse, std::string> get(const std::string& url) override {
    std::lock_guard lock(mutex_);
    sent.emplace_back(url, clock_.monotonic_now());
    auto& queue = answers_[url];
    if (queue.empty()) return HttpResponse{.status = 404, .body = ""};
    Answer answer = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return answer;
  }
  std::size_t count(const std::string& url) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [u, t] : sent) n += u == url;
    return n;
  }
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> sent;
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [u, t] : sent) out.push_back(u);
    return out;
  }

 private:
  FakeClock& clock_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> answers_;
};

inline HttpResponse ok(std::string body) { return HttpResponse{.status = 200, .body = std::move(body)}; }
inline HttpResponse status(std::uint16_t s) { return HttpResponse{.status = s, .body = "refused"}; }

}  // namespace quelp::core::testing
