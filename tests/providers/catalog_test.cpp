// The catalogue rules without a network: families, prices, records and the
// listing of a parsed reply. The family and price cases come from the table
// the front end's twins are tested against too.

#include "providers/catalog.hpp"
#include "providers/family.hpp"
#include "providers/price.hpp"
#include "providers/records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using nlohmann::json;
namespace providers = quorvane_lib::providers;

namespace {

// Reads the table once, on first use, and shares it between the tests. If the file cannot be
// opened the text is empty and the parse throws, so the calling test fails instead of running
// without cases.
const json& vectors() {
  static const json table = [] {
    std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/tests/model-vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }();
  return table;
}

// Wraps the pricing in an entry that is otherwise always the same, so the access that comes back
// depends on the pricing alone.
std::string access_of(const json& pricing) {
  json entry = {{"id", "openai/gpt-oss-20b"}, {"pricing", pricing}};
  return providers::model_metadata(entry, "openrouter", 1)["access"].get<std::string>();
}

}  // namespace

TEST(Family, SharedVectors) {
  // Without this, an emptied table would let the loop below run zero times and the test pass.
  ASSERT_GT(vectors()["families"].size(), 20u);
  for (const auto& c : vectors()["families"]) {
    const auto id = c["id"].get<std::string>();
    const auto family = providers::family(id);
    // A null family in the table means the id must be refused twice: by the family lookup and by
    // the filter that the listing uses.
    if (c["family"].is_null()) {
      EXPECT_FALSE(family) << id << " has " << family->name;
      EXPECT_FALSE(providers::supported({{"id", id}})) << id;
      continue;
    }
    ASSERT_TRUE(family) << id;
    EXPECT_EQ(family->name, c["family"].get<std::string>()) << id;
    EXPECT_EQ(family->context, c["context"].get<std::uint64_t>()) << id;
    EXPECT_EQ(family->tools, c["tools"].get<bool>()) << id;
    EXPECT_EQ(family->reasoning, c["reasoning"].get<bool>()) << id;
    EXPECT_TRUE(providers::supported({{"id", id}})) << id;
    // The entry has nothing but an id, so the capabilities and context in this record can come
    // only from the family.
    const auto record = providers::model_metadata({{"id", id}}, "nvidia", 1);
    EXPECT_EQ(record["capabilities"], c["nvidiaCapabilities"]) << id;
    EXPECT_EQ(record["context"], c["context"]) << id;
    // On OpenRouter the assumptions count for nothing: only the catalogue's
    // own parameters give capabilities.
    EXPECT_EQ(providers::model_metadata({{"id", id}}, "openrouter", 1)["capabilities"], json::array()) << id;
  }
}

TEST(Price, SharedVectors) {
  ASSERT_GT(vectors()["pricing"].size(), 20u);
  for (const auto& c : vectors()["pricing"]) {
    const auto& pricing = c["pricing"];
    const auto access = c["access"].get<std::string>();
    // The table knows more outcomes than free and not free. This line checks the yes-or-no answer;
    // the next one checks the exact word in the record, so the two cannot drift apart.
    EXPECT_EQ(providers::free(pricing), access == "free") << c["name"] << " " << pricing.dump();
    EXPECT_EQ(access_of(pricing), access) << c["name"] << " " << pricing.dump();
  }
}

TEST(Price, ValuesOfTheGrammar) {
  // An empty value means that the text must not be accepted as a price.
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // A sign, a point at either end and an exponent are allowed, but the exponent needs digits. "-0"
  // is zero, while other negative values are refused. "1e400" is refused because it exceeds a
  // double. A digit of another script, a trailing newline and an embedded NUL are refused too; the
  // NUL case passes its length, since a plain literal would stop at "0".
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"1.5e-6", 1.5e-6},
      {"0.0000015", 1.5e-6},
      {".5", 0.5},
      {"5.", 5},
      {"+2", 2},
      {"1E3", 1000},
      {"1e+3", 1000},
      {"-1", std::nullopt},
      {"1e400", std::nullopt},
      {"1e", std::nullopt},
      {"e1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"١", std::nullopt},
      {"nan", std::nullopt},
      {"1\n", std::nullopt},
      {std::string("0\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = providers::price(json(c.text));
    // Fatal, because the comparison below dereferences both optionals.
    ASSERT_EQ(p.has_value(), c.value.has_value()) << c.text;
    if (p) {
      EXPECT_DOUBLE_EQ(p->value, *c.value) << c.text;
    }
  }
  // A positive value below the smallest double is a price, but not zero.
  const auto tiny = providers::price(json("0.000000000000000000000000000000000000001e-400"));
  // Converted directly, this text would round to 0.0 and look free. The price must keep a value
  // above zero and leave its zero flag unset.
  ASSERT_TRUE(tiny);
  EXPECT_FALSE(tiny->zero);
  EXPECT_GT(tiny->value, 0);
  // JSON numbers of every kind.
  EXPECT_TRUE(providers::price(json(std::uint64_t{18446744073709551615u})));
  // Infinity and NaN cannot be written in JSON text, but a JSON value built in code can hold them,
  // so they are refused here as well.
  EXPECT_FALSE(providers::price(json(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(providers::price(json(std::nan(""))));
  EXPECT_FALSE(providers::price(json(-3)));
  // Negative zero counts as zero, although -3 just above is refused for its sign.
  EXPECT_TRUE(providers::price(json(-0.0))->zero);
}

TEST(Base, ExactProviderNames) {
  EXPECT_EQ(providers::base("nvidia").value(), "https://integrate.api.nvidia.com/v1");
  EXPECT_EQ(providers::base("openrouter").value(), "https://openrouter.ai/api/v1");
  // Neither case nor surrounding blanks are forgiven.
  for (const char* name : {"NVIDIA", "OpenRouter", " nvidia", "nvidia ", "github", ""}) {
    const auto b = providers::base(name);
    ASSERT_FALSE(b) << name;
    EXPECT_EQ(b.error(), "Unsupported provider");
  }
}

TEST(Record, FullOpenRouterEntryWithKeysInByteOrder) {
  const json entry = json::parse(R"({
    "id": "Meta-Llama/Llama-3.3-70B-Instruct",
    "name": "Llama 3.3 70B",
    "description": "Multilingual",
    "context_length": 65536,
    "supported_parameters": ["response_format", "reasoning", "tools", "tools", 7],
    "architecture": {"input_modalities": ["text", "image"]},
    "pricing": {"prompt": "0", "completion": "0", "internal_reasoning": "0"},
    "top_provider": {"max_completion_tokens": 4096}
  })");
  // The capabilities come out in a fixed order and not in the catalogue's: the entry puts
  // response_format first, yet "structured" is third. The repeated "tools" appears once, the
  // number 7 is ignored, and the image input becomes "vision". The family is found despite the
  // capitals in the id, which is copied unchanged.
  const auto record = providers::model_metadata(entry, "openrouter", 1234);
  EXPECT_EQ(record.dump(),
            R"({"access":"free","capabilities":["tools","reasoning","structured","vision"],"context":65536,)"
            R"("description":"Multilingual","family":"Meta Llama","id":"Meta-Llama/Llama-3.3-70B-Instruct",)"
            R"("name":"Llama 3.3 70B","pricing":{"completion":"0","internal_reasoning":"0","prompt":"0"},)"
            R"("provider":"openrouter","verifiedAt":1234})");
}

TEST(Record, DefaultsAndMembersOfTheWrongType) {
  // NVIDIA: the family's assumptions, the description sentence, no prices.
  const auto nvidia = providers::model_metadata(
      {{"id", "deepseek-ai/deepseek-r1"}, {"pricing", {{"prompt", "5"}}}, {"context_length", 32768.0}}, "nvidia", 9);
  // NVIDIA models are "developer" whatever price the entry gives; the prompt price of 5 is dropped
  // and the pricing left as an empty object.
  EXPECT_EQ(nvidia["access"], "developer");
  EXPECT_EQ(nvidia["pricing"], json::object());
  EXPECT_EQ(nvidia["description"], "NVIDIA hosted model. Developer eligibility, quotas, and terms apply.");
  EXPECT_EQ(nvidia["name"], "deepseek-ai/deepseek-r1");
  // The entry says 32768.0, a floating-point number, so the length is not taken and the family's
  // value stands.
  EXPECT_EQ(nvidia["context"], 131072);
  EXPECT_EQ(nvidia["capabilities"], json({"reasoning"}));

  // OpenRouter: missing pricing copies as null and is unknown; a description
  // that is not text is empty; context from integers only.
  struct Case {
    json context_length;
    std::uint64_t context;
  };
  // Zero is an integer and is kept as it is. The largest 64-bit value is kept too, but one more no
  // longer fits, is parsed as a floating-point number, and falls back to the family's 131072, just
  // like a negative, a string or null.
  const std::vector<Case> contexts = {
      {32768, 32768},
      {0, 0},
      {32768.0, 131072},
      {-1, 131072},
      {json::parse("18446744073709551615"), 18446744073709551615u},
      {json::parse("18446744073709551616"), 131072},
      {"32768", 131072},
      {nullptr, 131072},
  };
  for (const auto& c : contexts) {
    const auto record = providers::model_metadata(
        {{"id", "openai/gpt-4o"}, {"description", 5}, {"name", nullptr}, {"context_length", c.context_length}},
        "openrouter", 9);
    EXPECT_EQ(record["context"], c.context) << c.context_length.dump();
    // Null here, where an NVIDIA record has an empty object.
    EXPECT_EQ(record["pricing"], nullptr);
    EXPECT_EQ(record["access"], "unknown");
    EXPECT_EQ(record["description"], "");
    // A name that is not text is replaced by the id.
    EXPECT_EQ(record["name"], "openai/gpt-4o");
  }
  // No family at all: 8192, empty family; an id that is not text is empty.
  const auto odd = providers::model_metadata({{"id", 42}, {"supported_parameters", "tools"}}, "openrouter", 9);
  EXPECT_EQ(odd["id"], "");
  EXPECT_EQ(odd["family"], "");
  EXPECT_EQ(odd["context"], 8192);
  EXPECT_EQ(odd["capabilities"], json::array());
  // Even an entry that is not an object gives a record and no error. Its name falls back to the
  // id, which is itself empty.
  EXPECT_EQ(providers::model_metadata(json::array({1, 2}), "openrouter", 9)["name"], "");
}

TEST(Listing, SupportedEntriesInCatalogueOrder) {
  const json reply = json::parse(R"({"data": [
    {"id": "qwen/qwen3-32b"},
    {"id": "openai/gpt-oss-120b", "pricing": {"prompt": "0.1", "completion": "0.5"}},
    "openai/gpt-4o",
    null,
    [1],
    {"id": ["openai/gpt-4o"]},
    {"name": "no id"},
    {"id": "google/gemma-3-27b-it:free", "pricing": {"prompt": "0", "completion": "0"}},
    {"id": "nvidia/llama-3.2-nv-embedqa-1b"}
  ], "object": "list"})");
  // The clock moves on with each call, so the stamps show when it was read. The records get 100
  // and 101: the qwen entry before the first and the five bad entries between the two used up no
  // tick, so the clock is read once for each record kept.
  std::int64_t tick = 100;
  const auto records = providers::list_models(reply, "openrouter", [&] { return tick++; });
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0]["id"], "openai/gpt-oss-120b");
  EXPECT_EQ((*records)[0]["access"], "paid");
  EXPECT_EQ((*records)[0]["verifiedAt"], 100);
  EXPECT_EQ((*records)[1]["id"], "google/gemma-3-27b-it:free");
  EXPECT_EQ((*records)[1]["access"], "free");
  EXPECT_EQ((*records)[1]["verifiedAt"], 101);
  EXPECT_EQ(providers::count_models(reply), 2u);

  // A clock before the epoch stamps 0.
  EXPECT_EQ(providers::list_models(reply, "nvidia", [] { return std::int64_t{-5}; })->at(0)["verifiedAt"], 0);

  // The member must be an array, and its name must match in case: "Data" does not count. The
  // listing reports an error for each of these, while the count is simply zero.
  for (const char* text : {R"({})", R"({"data": {}})", R"({"data": null})", R"([])", R"("data")", R"({"Data": []})"}) {
    const auto missing = providers::list_models(json::parse(text), "openrouter", [] { return std::int64_t{1}; });
    ASSERT_FALSE(missing) << text;
    EXPECT_EQ(missing.error(), "Model list missing");
    EXPECT_EQ(providers::count_models(json::parse(text)), 0u) << text;
  }
  // An empty array is a valid catalogue without models, not a missing list.
  EXPECT_EQ(providers::list_models(json::parse(R"({"data": []})"), "nvidia", [] { return std::int64_t{1}; }).value(),
            json::array());
}

TEST(Listing, ParsesOnlyOneShallowJsonValue) {
  // The closing brackets inside the quoted string must not count towards the nesting, and blanks
  // around the value are allowed.
  EXPECT_TRUE(providers::parse_catalog(R"( {"data": [{"id": "a/b", "pricing": {"x": [[["]]]]]]"]]]}}]} )"));
  // The last text is only the first two bytes of the three-byte UTF-8 byte order mark.
  for (const std::string text : {"", "not json", "{\"data\": []} trailing", "{\"data\": [}", "\xEF\xBB"}) {
    const auto parsed = providers::parse_catalog(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "Invalid provider catalog response.");
  }
  // Nesting as deep as the limit is read; deeper is refused before anything
  // would have to recurse through it.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(providers::parse_catalog(nested(providers::catalog_max_depth)));
  EXPECT_FALSE(providers::parse_catalog(nested(providers::catalog_max_depth + 1)));
  // A million unclosed brackets must end in an ordinary error and not exhaust the stack.
  EXPECT_FALSE(providers::parse_catalog(std::string(1'000'000, '[')));
}
