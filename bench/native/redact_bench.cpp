// Redaction of command and Git output, on 10 MB of build-log text.
// Goal: at least 200 MB/s on text without tokens (whole texts and streamed
// in 4096-byte reads).

#include <benchmark/benchmark.h>

#include <string>

#include "process/redact.hpp"

namespace process = quorvane_lib::process;

namespace {

constexpr std::size_t ten_mb = 10u << 20;

// Lines shaped like compiler and test-runner output: paths, words with
// hyphens and underscores, colour escapes, some non-ASCII text.
std::string build_log(bool tokens) {
  static const std::string lines[] = {
      "   Compiling serde_json v1.0.117 (/home/user/.cargo/registry/src/index.crates.io-6f17d22bba15001f)\n",
      "\x1b[32m  \xe2\x9c\x93\x1b[0m src/agent/redact.test.ts > keeps colour escapes (3 ms)\n",
      "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.\n",
      "warning: unused variable: `skipped_names` --> src/main.rs:42:9 | help: prefix it with an underscore\n",
      "Résumé des tests : 128 réussis, 0 échoués — durée totale 4,2 s\n",
      "    at Object.<anonymous> (/work/project/node_modules/github-slugger/index.js:17:23)\n",
  };
  static const std::string secret_lines[] = {
      "export OPENAI_API_KEY=sk-proj-abcdefghij1234567890ABCD\n",
      "remote: https://x-access-token:ghs_ABCDEFGHIJKLMNOPQRST1234@github.com/o/r.git\n",
      "\x1b[33mNVIDIA key nvapi-Xy7_kLmN0pQrStUvWxYz-0123\x1b[0m\n",
  };
  std::string out;
  out.reserve(ten_mb + 256);
  std::size_t i = 0;
  while (out.size() < ten_mb) {
    out += lines[i % std::size(lines)];
    if (tokens && i % 8 == 0) out += secret_lines[(i / 8) % std::size(secret_lines)];
    ++i;
  }
  return out;
}

void Redact(benchmark::State& state) {
  const std::string text = build_log(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(process::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) ? "with tokens" : "without tokens");
}
BENCHMARK(Redact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void StreamRedact(benchmark::State& state) {
  const std::string text = build_log(state.range(0) != 0);
  for (auto _ : state) {
    process::StreamRedactor redactor;
    std::size_t out = 0;
    for (std::size_t at = 0; at < text.size(); at += 4096)
      out += redactor.push(std::string_view(text).substr(at, 4096)).size();
    out += redactor.finish().size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) ? "with tokens" : "without tokens");
}
BENCHMARK(StreamRedact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
