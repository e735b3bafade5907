// models_list on a 3 MB catalogue: the parse and record building alone, and
// the whole command against a loopback TLS provider. Peak heap is the most
// memory held at once above what was held before the iteration, counted by
// this binary's own operator new.

#include "providers/catalog.hpp"

#include "credentials/secret.hpp"
#include "base/runtime.hpp"
#include "support/fake_keyring.hpp"
#include "support/https_fake.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "heap_count.hpp"

namespace {

namespace providers = quorvane_lib::providers;
using nlohmann::json;

// An OpenRouter-shaped catalogue of about `bytes`: two in five entries of a
// supported family, long descriptions, full price objects.
std::string make_catalogue(std::size_t bytes) {
  const char* ids[] = {"openai/gpt-oss-120b", "qwen/qwen3-coder", "meta-llama/llama-3.3-70b-instruct",
                       "mistralai/mistral-small", "anthropic/claude"};
  std::string out = R"({"data":[)";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    const std::string id = std::string(ids[i % 5]) + "-" + std::to_string(i) + (i % 3 ? "" : ":free");
    json entry = {
        {"id", id},
        {"canonical_slug", id},
        {"name", "Model " + std::to_string(i)},
        {"created", 1750000000 + i},
        {"description", std::string(900, 'd')},
        {"context_length", 131072},
        {"architecture",
         {{"modality", "text+image->text"},
          {"input_modalities", {"text", "image"}},
          {"output_modalities", {"text"}},
          {"tokenizer", "Other"}}},
        {"pricing",
         {{"prompt", i % 3 ? "0.0000002" : "0"},
          {"completion", i % 3 ? "0.0000008" : "0"},
          {"request", "0"},
          {"image", "0"},
          {"web_search", "0"},
          {"internal_reasoning", "0"}}},
        {"top_provider", {{"context_length", 131072}, {"max_completion_tokens", 32768}, {"is_moderated", false}}},
        {"supported_parameters",
         {"tools", "tool_choice", "max_tokens", "temperature", "top_p", "reasoning", "include_reasoning",
          "structured_outputs", "response_format", "stop"}},
    };
    out += entry.dump();
  }
  out += "]}";
  return out;
}

const std::string& catalogue() {
  static const std::string body = make_catalogue(3'000'000);
  return body;
}

void report(benchmark::State& state, std::size_t peak, std::size_t records) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalogue().size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["records"] = static_cast<double>(records);
  state.counters["body_MB"] = static_cast<double>(catalogue().size()) / 1e6;
}

void BM_ParseAndList(benchmark::State& state) {
  const std::string& body = catalogue();
  std::size_t peak = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    const auto base = heap_now.load();
    heap_peak = base;
    auto reply = providers::parse_catalog(body);
    auto listed = providers::list_models(*reply, "openrouter", [] { return std::int64_t{1}; });
    records = listed->size();
    benchmark::DoNotOptimize(listed);
    peak = std::max(peak, heap_peak.load() - base);
  }
  report(state, peak, records);
}
BENCHMARK(BM_ParseAndList)->Unit(benchmark::kMillisecond);

// The whole command's work over TLS on loopback: key read, request, body,
// parse, records. The body is held once as it arrives, so the peak includes it.
void BM_ModelsListOverLoopback(benchmark::State& state) {
  quorvane_test::HttpsFake fake("openrouter.ai");
  fake.route("GET", "/api/v1/models", quorvane_test::FakeReply::text(200, catalogue(), "application/json"));
  auto client = quorvane_lib::platform::http::build_client(fake.client_options());
  quorvane_test::FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore store(keyring.backend());
  quorvane_lib::credentials::secret(store, "openrouter")->set_session_password("sk-or-v1-bench-0123456789");
  quorvane_lib::base::Runtime runtime(2, 1);
  std::size_t peak = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    const auto base = heap_now.load();
    heap_peak = base;
    auto future = asio::co_spawn(
        runtime.io(), providers::models_list("openrouter", **client, store, runtime.blocking()), asio::use_future);
    auto listed = future.get();
    if (!listed) {
      state.SkipWithError(listed.error().c_str());
      break;
    }
    records = listed->size();
    listed = {};
    peak = std::max(peak, heap_peak.load() - base);
  }
  runtime.stop();
  report(state, peak, records);
}
BENCHMARK(BM_ModelsListOverLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
