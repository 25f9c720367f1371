#include "core/history/progress_sessions.h"

#include <algorithm>

namespace quelp::core {

void sort_progress_points(std::vector<NumberedProgress> &entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const NumberedProgress &a, const NumberedProgress &b) {
    const ProgressEntry &x = a.second;
    const ProgressEntry &y = b.second;
    if (x.device != y.device) return x.device < y.device;
    if (x.edition != y.edition) return x.edition < y.edition;
    return x.time < y.time;
  });
}

void session_from_progress_points(std::vector<InferredSession> &sessions, std::vector<NumberedProgress> &run) {
  if (run.empty()) return;
  const ProgressEntry &first = run.front().second;
  const ProgressEntry &last = run.back().second;
  if (last.time > first.time && last.time - first.time > 59'999) {
    InferredSession session{first.edition, first.point, last.point, std::string(first.device),
                            first.time, last.time, false, {}};
    session.entries.reserve(run.size());
    for (const NumberedProgress &entry : run) session.entries.push_back(entry.first);
    sessions.push_back(std::move(session));
  }
  run.clear();
}

}  // namespace quelp::core
