/*
 * Checks the settings record by itself, with no database: reading it from text or from a JSON
 * value, writing it, repairing it after a load and judging whether it may be saved. The stages
 * differ in strictness, and the tests fix where each line lies: the reader refuses wrong types but
 * takes a theme such as "Dark", the load repair leaves that theme alone, and the save rules refuse
 * it. Most expectations are the defaults with a few fields changed, so a failing row points at one
 * rule. The tests share no changing state and can run in any order.
 */
#include "state/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

using nlohmann::json;
using quorvane_lib::state::default_settings;
using quorvane_lib::state::parse_settings;
using quorvane_lib::state::read_settings;
using quorvane_lib::state::same_service;
using quorvane_lib::state::save_refusal;
using quorvane_lib::state::Settings;
using quorvane_lib::state::valid_settings;
using quorvane_lib::state::with_load_fixups;
using quorvane_lib::state::write_settings;

namespace {

// Gives a new copy of the defaults with one change applied. The parameter is a plain function
// pointer, so the lambdas passed here cannot capture anything.
Settings with(void (*change)(Settings&)) {
  Settings s = default_settings();
  change(s);
  return s;
}

}  // namespace

TEST(SettingsDefaults, AreTheSharedDefaultsFileValueForValueAndInOrder) {
  // The ordered JSON type keeps the keys as the file lists them; the plain one would sort them and
  // hide a wrong order.
  const auto file = nlohmann::ordered_json::parse(quorvane_lib::state::settings_defaults_json());
  const auto record = quorvane_lib::state::settings_record(default_settings());
  // A new setting changes this count, the key list in the writer test and the length of the array
  // form.
  ASSERT_EQ(file.size(), 20u);
  std::vector<std::string> file_keys, record_keys;
  for (const auto& [k, v] : file.items()) file_keys.push_back(k);
  for (const auto& [k, v] : record.items()) record_keys.push_back(k);
  EXPECT_EQ(record_keys, file_keys);
  EXPECT_EQ(record, file);  // numbers compare by value: 1 equals 1.0
  // If the defaults broke their own rules, a user who changed nothing could not save.
  EXPECT_TRUE(valid_settings(default_settings()));
  EXPECT_EQ(default_settings().github_client_id.size(), 20u);
}

TEST(SettingsReader, StoredTextTable) {
  struct Case {
    std::string text;
    std::optional<Settings> read;  // none: refused
    std::string error;             // the start of the refusal's text
  };
  const Settings d = default_settings();
  // Positions in the errors point at the last character of the offending token: in the repeated
  // theme row the second key spans columns 17 to 23, so column 23 is reported. Floating point
  // numbers are reported by value, so 2.4e1 appears as 24.0. For u32 fields 4294967295 is the
  // largest value taken, and one more is refused. A number field such as dailyBudget takes 2 as
  // well as -0.5, because ranges are not the reader's concern.
  const std::vector<Case> cases = {
      {"{}", d, ""},
      {" {\"theme\":\"dark\",\"extra\":[1,{\"a\":null}]} \n", with([](Settings& s) { s.theme = "dark"; }), ""},
      {"{\"Theme\":\"dark\"}", d, ""},
      {"[\"dark\",false]", with([](Settings& s) {
         // In the array form the values fill the fields in declared order, and a short array
         // leaves the rest at their defaults.
         s.theme = "dark";
         s.free_only = false;
       }),
       ""},
      {"[\"light\",true,\"free-auto\",\"\",\"ask\",[],[],24,3,4096,1,false,false,false,13,false,\"a\",\"b\",\"c\","
       "\"device\",null]",
       std::nullopt, "invalid length 21, expected fewer elements in array at line 1 column "},
      {"{\"theme\":\"dark\",\"theme\":\"dark\"}", std::nullopt, "duplicate field `theme` at line 1 column 23"},
      {"{\"x\":1,\"x\":2}", d, ""},  // unknown keys may repeat: they are skipped anyway
      {"{\"maxIterations\":24.0}", std::nullopt,
       "invalid type: floating point `24.0`, expected u32 at line 1 column 21"},
      {"{\"maxIterations\":2.4e1}", std::nullopt, "invalid type: floating point `24.0`, expected u32"},
      {"{\"maxIterations\":-1}", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {"{\"maxIterations\":4294967296}", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"{\"maxIterations\":4294967295}", with([](Settings& s) { s.max_iterations = 4294967295u; }), ""},
      {"{\"dailyBudget\":2}", with([](Settings& s) { s.daily_budget = 2; }), ""},
      {"{\"dailyBudget\":-0.5}", with([](Settings& s) { s.daily_budget = -0.5; }), ""},
      {"{\"model\":null}", std::nullopt, "invalid type: null, expected a string at line 1 column 13"},
      {"{\"model\":\"\"}", d, ""},
      {"{\"routing\":\"Manual\",\"permission\":\"Ask\"}", with([](Settings& s) {
         // Well-typed but unknown words are kept as read. Repairing the routing is left to
         // with_load_fixups(), and refusing the permission to valid_settings().
         s.routing = "Manual";
         s.permission = "Ask";
       }),
       ""},
      {"{\"favorites\":[\"b\",\"a\",\"b\"]}", with([](Settings& s) {
         // Order and repeats in a list are kept; the reader neither sorts nor removes duplicates.
         s.favorites = {"b", "a", "b"};
       }),
       ""},
      {"{\"favorites\":[\"a\",1]}", std::nullopt, "invalid type: integer `1`, expected a string"},
      {"{\"favorites\":\"a\"}", std::nullopt, "invalid type: string \"a\", expected a sequence"},
      {"{\"freeOnly\":0}", std::nullopt, "invalid type: integer `0`, expected a boolean"},
      {"\"dark\"", std::nullopt, "invalid type: string \"dark\", expected struct Settings at line 1 column 6"},
      {"null", std::nullopt, "invalid type: null, expected struct Settings"},
      {"{}x", std::nullopt, "parse error at line 1, column 3"},
      {"", std::nullopt, "parse error at line 1, column 1"},
      {"{\"theme\":\"dark\",}", std::nullopt, "parse error"},
      // Failures come in text order: the bad value before the repeat wins,
      // the repeat before a later bad value.
      {"{\"model\":1,\"theme\":\"a\",\"theme\":\"b\"}", std::nullopt, "invalid type: integer `1`, expected a string"},
      {"{\"theme\":\"a\",\n\"theme\":\"b\",\"model\":1}", std::nullopt, "duplicate field `theme` at line 2 column 7"},
      {"{\"model\":1,\"theme\":", std::nullopt, "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = parse_settings(c.text);
    // The presence of an expected record decides which way a row goes; the error text of an
    // accepted row is not looked at.
    if (c.read) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.read) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      // Only the start is compared, so a row can leave out the position where it adds nothing.
      EXPECT_TRUE(read.error().starts_with(c.error)) << c.text << ": " << read.error();
    }
  }
}

TEST(SettingsReader, ArgumentValueTable) {
  const Settings d = default_settings();
  EXPECT_EQ(read_settings(json::object()).value(), d);
  // A single value in an array is read by position too, so it sets the theme.
  EXPECT_EQ(read_settings(json::array({"system"})).value().theme, "system");
  EXPECT_EQ(read_settings(json{{"maxAgents", 5}, {"nope", json::array()}}).value().max_agents, 5u);
  // The same type rules as for stored text, applied to a value that is already parsed. The last
  // row has 21 elements of which the first 20 have the right types, so its length alone is what
  // gets it refused.
  const std::vector<std::pair<json, std::string>> refused = {
      {json{{"maxAgents", 5.0}}, "invalid type: floating point `5.0`, expected u32"},
      {json{{"maxAgents", json::parse("2.4e1")}}, "invalid type: floating point `24.0`, expected u32"},
      {json{{"theme", nullptr}}, "invalid type: null, expected a string"},
      {json(7), "invalid type: integer `7`, expected struct Settings"},
      {json("x"), "invalid type: string \"x\", expected struct Settings"},
      {json::array({"a",   true, "c",   "d", "e", json::array(), json::array(), 1,      1, 128, 0, false, false,
                    false, 8,    false, "",  "",  "https://x",   "device",      "extra"}),
       "invalid length 21, expected fewer elements in array"},
  };
  for (const auto& [value, error] : refused) {
    auto read = read_settings(value);
    ASSERT_FALSE(read) << value.dump();
    EXPECT_EQ(read.error(), error);  // no position: the argument is not a text
  }
}

TEST(SettingsWriter, WritesEveryKeyInDeclaredOrderAndReadsBack) {
  Settings s = default_settings();
  s.theme = "dark";
  // Covers quotes that need escaping, a blank and a non-ASCII letter in one value; the order is
  // deliberately not alphabetical.
  s.favorites = {"z:1", "a:2", "\"quoted\" ü"};
  s.preferred = {"b", "a"};
  // 2.5 has an exact binary form, so the comparison after reading back does not depend on
  // rounding.
  s.daily_budget = 2.5;
  s.github_service_url = "https://example.com/path";
  const std::string text = write_settings(s);
  // This also shows that the letter is written as itself: with an escape in its place, the second
  // search would find nothing and the two positions would differ.
  EXPECT_EQ(text.find(' '), text.find(" ü"));  // compact: the only blank is inside a value
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  // This order is also the meaning of each position in the array form, so moving a key would
  // change how such arrays are read.
  const std::vector<std::string> declared = {
      "theme",          "freeOnly",        "routing",          "model",
      "permission",     "favorites",       "preferred",        "maxIterations",
      "maxAgents",      "maxOutputTokens", "dailyBudget",      "nvidiaDeveloperAccess",
      "shareWorkspace", "onboarding",      "editorFontSize",   "wordWrap",
      "githubClientId", "githubAppSlug",   "githubServiceUrl", "githubAuthMode"};
  EXPECT_EQ(keys, declared);
  // Written with a fraction, as 24.0, the number would be refused by the reader on the next load.
  EXPECT_TRUE(parsed["maxIterations"].is_number_integer());
  EXPECT_EQ(parse_settings(text).value(), s);
}

TEST(SettingsLoad, FixUpsRepairOnlyEmptyGithubTextsAndUnknownRouting) {
  const Settings d = default_settings();
  Settings s = d;
  s.github_service_url = "";
  s.github_client_id = "";
  s.github_app_slug = "";
  s.routing = "Manual";
  // From here on the values break the save rules but are outside the repair, so they must come out
  // unchanged, even 99 agents where the limit is 6.
  s.theme = "Dark";
  s.permission = "Ask";
  s.max_agents = 99;
  const Settings fixed = with_load_fixups(s);
  EXPECT_EQ(fixed.github_service_url, d.github_service_url);
  EXPECT_EQ(fixed.github_client_id, d.github_client_id);
  EXPECT_EQ(fixed.github_app_slug, "quorvanebot");
  EXPECT_EQ(fixed.routing, "free-auto");
  EXPECT_EQ(fixed.theme, "Dark");
  EXPECT_EQ(fixed.permission, "Ask");
  EXPECT_EQ(fixed.max_agents, 99u);

  s = d;
  // Blanks are not empty, so this slug is left alone although it looks unset.
  s.github_app_slug = "  ";
  s.routing = "nvidia-auto";
  // With a known routing and no empty GitHub text, the repair must be the identity.
  EXPECT_EQ(with_load_fixups(s), s);
}

TEST(SettingsRules, BoundsTable) {
  struct Case {
    const char* what;
    // A plain function pointer, matching the parameter of with().
    void (*change)(Settings&);
    bool valid;
  };
  // Most limits are tested on both sides: 127 and 32769 tokens fail where 128 and 32768 pass.
  // Negative zero passes because it compares equal to zero, while infinity and NaN are refused.
  // Lists are limited in count and in the length of an entry, but an entry may be empty, as the
  // row with 500 empty names shows. An empty client id or slug is valid, an empty service address
  // is not.
  const std::vector<Case> cases = {
      {"tokens 127", [](Settings& s) { s.max_output_tokens = 127; }, false},
      {"tokens 128", [](Settings& s) { s.max_output_tokens = 128; }, true},
      {"tokens 32768", [](Settings& s) { s.max_output_tokens = 32768; }, true},
      {"tokens 32769", [](Settings& s) { s.max_output_tokens = 32769; }, false},
      {"font 7", [](Settings& s) { s.editor_font_size = 7; }, false},
      {"font 8", [](Settings& s) { s.editor_font_size = 8; }, true},
      {"font 40", [](Settings& s) { s.editor_font_size = 40; }, true},
      {"font 41", [](Settings& s) { s.editor_font_size = 41; }, false},
      {"agents 0", [](Settings& s) { s.max_agents = 0; }, false},
      {"agents 6", [](Settings& s) { s.max_agents = 6; }, true},
      {"agents 7", [](Settings& s) { s.max_agents = 7; }, false},
      {"iterations 0", [](Settings& s) { s.max_iterations = 0; }, false},
      {"iterations 100", [](Settings& s) { s.max_iterations = 100; }, true},
      {"iterations 101", [](Settings& s) { s.max_iterations = 101; }, false},
      {"budget 0", [](Settings& s) { s.daily_budget = 0; }, true},
      {"budget -0", [](Settings& s) { s.daily_budget = -0.0; }, true},
      {"budget -0.01", [](Settings& s) { s.daily_budget = -0.01; }, false},
      {"budget inf", [](Settings& s) { s.daily_budget = INFINITY; }, false},
      {"budget nan", [](Settings& s) { s.daily_budget = NAN; }, false},
      {"model 300", [](Settings& s) { s.model = std::string(300, 'm'); }, true},
      {"model 301", [](Settings& s) { s.model = std::string(301, 'm'); }, false},
      {"preferred 500", [](Settings& s) { s.preferred.assign(500, ""); }, true},
      {"preferred 501", [](Settings& s) { s.preferred.assign(501, "x"); }, false},
      {"favorite 301", [](Settings& s) { s.favorites = {std::string(301, 'f')}; }, false},
      {"theme Dark", [](Settings& s) { s.theme = "Dark"; }, false},
      {"permission Ask", [](Settings& s) { s.permission = "Ask"; }, false},
      {"permission agent", [](Settings& s) { s.permission = "agent"; }, true},
      {"auth mode", [](Settings& s) { s.github_auth_mode = "browser"; }, false},
      {"routing Manual", [](Settings& s) { s.routing = "Manual"; }, false},
      {"client id empty", [](Settings& s) { s.github_client_id = ""; }, true},
      {"client id 64", [](Settings& s) { s.github_client_id = std::string(64, 'A'); }, true},
      {"client id 65", [](Settings& s) { s.github_client_id = std::string(65, 'A'); }, false},
      {"client id dash", [](Settings& s) { s.github_client_id = "Iv1-abc"; }, false},
      {"slug empty", [](Settings& s) { s.github_app_slug = ""; }, true},
      {"slug upper", [](Settings& s) { s.github_app_slug = "Bot"; }, false},
      {"slug 101", [](Settings& s) { s.github_app_slug = std::string(101, 'a'); }, false},
      {"service empty", [](Settings& s) { s.github_service_url = ""; }, false},
  };
  // Each row starts from valid defaults, so its single change alone decides the result.
  for (const auto& c : cases) EXPECT_EQ(valid_settings(with(c.change)), c.valid) << c.what;
}

TEST(SettingsRules, SaveMessagesComeInTheirOrder) {
  const Settings locked = default_settings();
  const Settings unlocked = with([](Settings& s) { s.free_only = false; });
  // Breaks three rules at once, so the message that comes back shows which check runs first.
  const Settings everything_wrong = with([](Settings& s) {
    s.free_only = false;
    s.theme = "neon";
    s.github_service_url = "http://example.com";
  });
  const Settings bad_theme_and_url = with([](Settings& s) {
    s.theme = "neon";
    s.github_service_url = "https://example.com?x";
  });
  const Settings bad_theme = with([](Settings& s) { s.theme = "neon"; });

  const std::string confirm = "Confirm possible provider charges before unlocking paid models.";
  const std::string url =
      "The GitHub service URL must be an https:// address without credentials, a query, or a fragment.";
  // The arguments are the stored record, the new one and the confirmation. Confirming removes the
  // first obstacle, and the next call then reports the address.
  EXPECT_EQ(save_refusal(locked, everything_wrong, false), confirm);
  EXPECT_EQ(save_refusal(locked, everything_wrong, true), url);
  EXPECT_EQ(save_refusal(unlocked, everything_wrong, false), url);  // the lock was already off
  // The theme is wrong here as well, but the specific address message comes before the general
  // one.
  EXPECT_EQ(save_refusal(locked, bad_theme_and_url, false), url);
  EXPECT_EQ(save_refusal(locked, bad_theme, false), "Invalid settings.");
  // No value means the save may go ahead.
  EXPECT_EQ(save_refusal(locked, unlocked, true), std::nullopt);
  EXPECT_EQ(save_refusal(unlocked, unlocked, false), std::nullopt);
  EXPECT_EQ(save_refusal(locked, locked, false), std::nullopt);
}

TEST(SettingsRules, SameServiceFoldsAsciiCaseAndTrailingSlashesOnly) {
  const std::string base = "https://github-service.quorvane.invalid";
  struct Case {
    std::string other;
    bool same;
  };
  // Nothing is normalised beyond case and trailing slashes: three slashes at the end are dropped,
  // while a port, a path or a blank at either end makes another service.
  const std::vector<Case> cases = {
      {base, true},           {"HTTPS://GitHub-Service.Quorvane.INVALID", true},
      {base + "///", true},   {base + ":443", false},
      {base + "/api", false}, {" " + base, false},
      {base + " ", false},    {"https://straße.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_service(base, c.other), c.same) << c.other;
    // The comparison must give the same answer with its arguments swapped.
    EXPECT_EQ(same_service(c.other, base), c.same) << c.other;
  }
  // Non-ASCII letters are compared exactly.
  EXPECT_FALSE(same_service("https://Ü.example", "https://ü.example"));
  // The shape of the address is not checked here: "/" without its trailing slash is the empty
  // text, so the two are equal.
  EXPECT_TRUE(same_service("/", ""));
}
