// What the daily update check costs a command when it checked less than a
// day ago: the state folder made (it exists), update.json read and judged.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>

#include "cli/dirs.h"
#include "cli/update.h"
#include "core/library/disk/fs.h"
#include "core/platform/test_support.h"

namespace {

void BM_FreshUpdateCheck(benchmark::State& state) {
  quelp::core::testing::TempDir home;
  quelp::core::testing::ScopedEnv xdg("XDG_STATE_HOME", home.path());
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string folder = *quelp::cli::make_state_folder("");
  quelp::core::PlainLibraryFs files;
  (void)files.write_atomic(folder + "/update.json", "{\"checked\":" + std::to_string(now) + "}\n");
  for (auto _ : state) {
    auto made = quelp::cli::make_state_folder("");
    bool fresh = made && quelp::cli::last_check_is_fresh(*made + "/update.json", now);
    if (!fresh) state.SkipWithError("the check was not fresh");
    benchmark::DoNotOptimize(fresh);
  }
}
BENCHMARK(BM_FreshUpdateCheck);

}  // namespace
