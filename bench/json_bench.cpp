// Reading and writing one typical event line with the JSON value type.
#include <benchmark/benchmark.h>

#include <string>

#include "format/json.h"

namespace {

using namespace quelp::format;

// A read-through line of about 300 bytes, as the event writer lays it out.
const std::string event_line =
    R"({"timestamp":1765800000123,"offset":60,"device":"studio-mac-2","sequence":1234,)"
    R"("type":"readthrough.finished","data":{"book":"01kcgy3eg0b7x4mzq9r2t5v8wd",)"
    R"("edition":"01kcgy3eg1c8y5nar0s3v6w9xe","finishedAt":"2025-12-15T12:00",)"
    R"("position":{"position":312,"totalProgression":0.9876543},)"
    R"("readthrough":"01kcgy3eg2d9z6pbs1t4w7xayf"}})";

void BM_ParseEventLine(benchmark::State& state) {
  for (auto _ : state) {
    auto v = parse_json_prefix(event_line);
    benchmark::DoNotOptimize(v);
    auto tail = check_json_trailing(event_line, v->end);
    benchmark::DoNotOptimize(tail);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event_line.size()));
  state.counters["line_bytes"] = static_cast<double>(event_line.size());
}
BENCHMARK(BM_ParseEventLine);

void BM_WriteEventLineValue(benchmark::State& state) {
  const JsonValue value = *parse_json(event_line);
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_json(out, value);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteEventLineValue);

}  // namespace
