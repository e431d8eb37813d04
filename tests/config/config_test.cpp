#include "config/config.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "utf16.hpp"

namespace pictitle {
namespace {

using namespace std::string_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::utf16;

std::string repeated(std::string_view text, std::size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

TEST(GetConfigFilePath, JoinsAndCleansLexically) {
  struct Row {
    std::string home, path;
  } const rows[] = {
      {"/home/u", "/home/u/.config/pictitle.yaml"},
      {"/home/u/", "/home/u/.config/pictitle.yaml"},
      {"//home//u/./", "/home/u/.config/pictitle.yaml"},
      {"/home/u/../v", "/home/v/.config/pictitle.yaml"},
      {"/", "/.config/pictitle.yaml"},
      {"/..", "/.config/pictitle.yaml"},
      {"/../../x", "/x/.config/pictitle.yaml"},
      {"h", "h/.config/pictitle.yaml"},
      {".", ".config/pictitle.yaml"},
      {"./h/", "h/.config/pictitle.yaml"},
      {"../h/", "../h/.config/pictitle.yaml"},
      {"a/../..", "../.config/pictitle.yaml"},
      {"../../a/b/../c", "../../a/c/.config/pictitle.yaml"},
      {"a/..", ".config/pictitle.yaml"},
      {"~", "~/.config/pictitle.yaml"},
      {"/home/u...", "/home/u.../.config/pictitle.yaml"},
      {"/Users/me/", "/Users/me/.config/pictitle.yaml"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.home);
    const auto path = getConfigFilePath(row.home);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, row.path);
  }
}

// An unset HOME reaches getConfigFilePath as an empty one.
TEST(GetConfigFilePath, FailsWithoutAHome) {
  const auto path = getConfigFilePath("");
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "$HOME is not defined");
}

struct BadRow {
  std::string name, yaml, message;
};

void expectFails(const BadRow& row) {
  SCOPED_TRACE(row.name);
  const auto config = decodeConfig(row.yaml);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), row.message);
}

std::string unmarshal(std::string_view lines) {
  return "yaml: unmarshal errors:" + std::string(lines);
}

struct GoodRow {
  std::string name, yaml;
  Config config;
};

void expectDecodes(const GoodRow& row) {
  SCOPED_TRACE(row.name);
  const auto config = decodeConfig(row.yaml);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->APIKey, row.config.APIKey);
  EXPECT_EQ(config->Model, row.config.Model);
  EXPECT_EQ(config->Endpoint, row.config.Endpoint);
  EXPECT_EQ(config->Temperature, row.config.Temperature);
}

TEST(DecodeConfig, ReadsTheFirstDocumentIntoTheRecord) {
  const Config full{"sk-1", "gpt-4o", "https://api.example/v1/chat", 0.7};
  const std::string fullBlock =
      "apikey: sk-1\nmodel: gpt-4o\n"
      "endpoint: https://api.example/v1/chat\ntemperature: 0.7\n";
  const GoodRow rows[] = {
      {"empty", "", {}},
      {"comments only", "# nothing\n   # here\n", {}},
      {"lone document marker", "---\n", {}},
      {"marker and end", "---\n...\n", {}},
      {"top-level tilde", "~\n", {}},
      {"top-level null word", "--- null\n", {}},
      {"top-level null tag", "--- !!null\n", {}},
      {"block mapping", fullBlock, full},
      {"CRLF line ends",
       "apikey: sk-1\r\nmodel: gpt-4o\r\n"
       "endpoint: https://api.example/v1/chat\r\n"
       "temperature: 0.7\r\n",
       full},
      {"flow mapping",
       "{apikey: sk-1, model: gpt-4o, endpoint: "
       "'https://api.example/v1/chat', temperature: 0.7}",
       full},
      {"JSON object",
       "{\"apikey\": \"sk-1\", \"model\": \"gpt-4o\",\n \"endpoint\": "
       "\"https://api.example/v1/chat\", \"temperature\": 0.7}\n",
       full},
      {"UTF-8 byte-order mark", "\xef\xbb\xbf" + fullBlock, full},
      {"UTF-16LE byte-order mark", utf16(fullBlock, true), full},
      {"UTF-16BE byte-order mark", utf16(fullBlock, false), full},
      {"non-ASCII text",
       "model: \"caf\\u00e9\"\nendpoint: \xe2\x82\xac\n",
       {"", "caf\xc3\xa9", "\xe2\x82\xac", 0}},
      {"only the first document",
       "apikey: first\n---\napikey: second\nmodel: m\n",
       {"first", "", "", 0}},
      {"an empty first document", "---\n---\napikey: second\n", {}},
      {"later documents are not parsed",
       "apikey: first\n---\n[unclosed, {\n",
       {"first", "", "", 0}},
      {"a broken document after an explicit end",
       "apikey: first\n...\n]]] : :\n",
       {"first", "", "", 0}},
      {"keys are compared exactly",
       "APIKey: a\napi_key: b\nModel: c\n\"endpoint \": d\nTemperature: 1\n",
       {}},
      {"unknown keys with nested values are skipped",
       "max_tokens: 300\nextra:\n  nested: [1, {a: b, c: [d, e]}]\n"
       "  anchor: &skipped q\n  deep: {x: [y, {z: *skipped}]}\n"
       "? [complex, key]\n: {with: value}\napikey: sk-1\n",
       {"sk-1", "", "", 0}},
      {"equal keys in different mappings",
       "extra: {apikey: a}\nmore: {apikey: b}\napikey: c\n",
       {"c", "", "", 0}},
      {"nulls leave the fields empty",
       "apikey: ~\nmodel: null\nendpoint: NULL\ntemperature: Null\n",
       {}},
      {"missing values are null",
       "apikey:\nmodel:\nendpoint:\ntemperature:\n",
       {}},
      {"explicit null tags", "apikey: !!null x\ntemperature: !!null 5\n", {}},
      {"quoted null words are text",
       "apikey: 'null'\nmodel: \"~\"\nendpoint: \"\"\n",
       {"null", "~", "", 0}},
      {"scalars are taken as written",
       "apikey: 12345678901234567890\nmodel: 1.50\nendpoint: 2001-12-14\n",
       {"12345678901234567890", "1.50", "2001-12-14", 0}},
      {"booleans and numbers as text",
       "apikey: true\nmodel: 0x1F\nendpoint: .inf\n",
       {"true", "0x1F", ".inf", 0}},
      {"literal block keeps its newline",
       "apikey: |\n  line one\n  line two\n",
       {"line one\nline two\n", "", "", 0}},
      {"stripped literal block",
       "apikey: |-\n  k\n\nmodel: m\n",
       {"k", "m", "", 0}},
      {"folded block", "model: >\n  a\n  b\n", {"", "a b\n", "", 0}},
      {"multi-line plain scalar",
       "model: a\n  b\n\n  c\n",
       {"", "a b\nc", "", 0}},
      {"quoted escapes",
       "apikey: \"a\\tb\\\"\"\nmodel: 'it''s'\nendpoint: a  b #c\n",
       {"a\tb\"", "it's", "a  b", 0}},
      {"explicit tags on string fields",
       "apikey: !!int 5\nmodel: !!str 1.5\nendpoint: !custom x\n",
       {"5", "1.5", "x", 0}},
      {"alias of a scalar",
       "defaults: {key: &key sk-9, t: &t 0.25}\napikey: *key\ntemperature: "
       "*t\n",
       {"sk-9", "", "", 0.25}},
      {"an alias as a key",
       "names: [&name model]\n*name : gpt\n",
       {"", "gpt", "", 0}},
      {"a redefined anchor",
       "a: &x one\nb: &x two\nmodel: *x\n",
       {"", "two", "", 0}},
      {"an anchored field value",
       "apikey: &k sk-2\nmodel: *k\n",
       {"sk-2", "sk-2", "", 0}},
  };
  for (const GoodRow& row : rows) expectDecodes(row);
}

// Only a mark at the very start selects the encoding; every later U+FEFF is
// an ordinary character, also where a line starts.
TEST(DecodeConfig, ReadsAnInnerByteOrderMarkAsACharacter) {
  const std::string bom = "\xef\xbb\xbf";
  const GoodRow rows[] = {
      {"at the start of a key",
       "apikey: k\n" + bom + "model: m\n",
       {"k", "", "", 0}},
      {"at the start of a flow key",
       "{apikey: k,\n" + bom + "model: m}",
       {"k", "", "", 0}},
      {"a second mark after the first", bom + bom + "apikey: k\n", {}},
      {"in and around values",
       "apikey: " + bom + "k" + bom + "\nmodel: 'a\n" + bom + "b'\n" +
           "endpoint: |\n  " + bom + "\n",
       {bom + "k" + bom, "a " + bom + "b", bom + "\n", 0}},
      {"beside the characters the placeholder could be",
       "apikey: \"" + bom + "\\U000F0000\xf3\xb0\x80\x81\"\n",
       {bom + "\xf3\xb0\x80\x80\xf3\xb0\x80\x81", "", "", 0}},
      {"escaped", "model: \"\\ufeff\"\n", {"", bom, "", 0}},
      {"UTF-16LE",
       utf16(u"apikey: k\n\ufeffmodel: m\nendpoint: \ufeffe", true),
       {"k", "", bom + "e", 0}},
      {"UTF-16BE",
       utf16(u"apikey: k\n\ufeffmodel: m\n", false),
       {"k", "", "", 0}},
      // U+10000 and U+F0000 as surrogate pairs, read through by the mark
      // pass: the second rules out the first placeholder.
      {"UTF-16LE beside surrogate pairs",
       utf16(u"apikey: \U00010000\n\ufeffmodel: m\nendpoint: "
             u"\U000F0000\ufeff",
             true),
       {"\xf0\x90\x80\x80", "", "\xf3\xb0\x80\x80" + bom, 0}},
      {"UTF-16BE beside surrogate pairs",
       utf16(u"apikey: \U00010000\n\ufeffmodel: m\nendpoint: "
             u"\U000F0000\ufeff",
             false),
       {"\xf0\x90\x80\x80", "", "\xf3\xb0\x80\x80" + bom, 0}},
  };
  for (const GoodRow& row : rows) expectDecodes(row);

  const auto unknown = decodeConfig(bom + "apikey: a\n" + bom + "apikey: b\n");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
  EXPECT_EQ(unknown->APIKey, "a");  // the second key is "\ufeffapikey"
}

TEST(DecodeConfig, MergesMappingsWithTheMergeKey) {
  const GoodRow rows[] = {
      {"an alias of a mapping",
       "defaults: &d {apikey: sk-1, endpoint: \"https://e\"}\n<<: *d\n"
       "model: gpt-4o\n",
       {"sk-1", "gpt-4o", "https://e", 0}},
      {"a mapping in place",
       "<<: {model: m, temperature: 0.5}\n",
       {"", "m", "", 0.5}},
      {"block style",
       "base: &b\n  model: m\n  apikey: k\nmodel: own\n<<: *b\n",
       {"k", "own", "", 0}},
      {"own keys win after the merge",
       "<<: {model: m}\nmodel: own\n",
       {"", "own", "", 0}},
      {"own keys win before the merge",
       "model: own\n<<: {model: m, apikey: k}\n",
       {"k", "own", "", 0}},
      {"an own null wins", "model: ~\n<<: {model: m}\n", {}},
      {"an earlier mapping of a sequence wins",
       "a: &a {model: A, temperature: 1}\nb: &b {model: B, apikey: kb}\n"
       "<<: [*a, *b]\n",
       {"kb", "A", "", 1}},
      {"aliases and mappings in place in a sequence",
       "a: &a {model: A}\n<<: [{apikey: k}, *a, {model: C, endpoint: e}]\n",
       {"k", "A", "e", 0}},
      {"merges within merged mappings",
       "a: &a {model: A, apikey: kA, endpoint: eA}\n"
       "b: &b {<<: *a, apikey: kB}\nc: &c {<<: [*b, {model: C}]}\n"
       "<<: *c\ntemperature: 2\n",
       {"kB", "A", "eA", 2}},
      {"the field rules apply to merged values",
       "n: &n {temperature: 0x10, apikey: 12, endpoint: ~}\n<<: *n\n",
       {"12", "", "", 16}},
      {"a merged alias of a scalar",
       "k: &k sk-3\nm: &m {apikey: *k}\n<<: *m\n",
       {"sk-3", "", "", 0}},
      {"an empty sequence merges nothing",
       "<<: []\nmodel: m\n",
       {"", "m", "", 0}},
      {"tagged !!merge", "!!merge \"<<\": {model: m}\n", {"", "m", "", 0}},
      {"a quoted key is no merge", "\"<<\": {model: m}\nx: {'<<': 5}\n", {}},
      {"an alias naming << is no merge", "k: &k <<\n*k : 5\n", {}},
      {"a flow mapping at the top",
       "{<<: {model: m}, apikey: k}",
       {"k", "m", "", 0}},
      {"only merges that reach the record are checked",
       "x: {<<: 5}\nunused: &u {<<: [1]}\nn: [{<<: *u}]\nmodel: m\n",
       {"", "m", "", 0}},
      {"an alias of an enclosing mapping off the merge path",
       "a: &a {model: A, b: &y {<<: *a}}\n<<: *y\n",
       {"", "A", "", 0}},
  };
  for (const GoodRow& row : rows) expectDecodes(row);
}

TEST(DecodeConfig, ReadsEveryNumberFormAsTemperature) {
  struct Row {
    std::string text;
    double value;
  } const rows[] = {
      {"0", 0},
      {"1", 1},
      {"-1", -1},
      {"+2", 2},
      {"0.7", 0.7},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1.", 1},
      {"1e3", 1000},
      {"-2.5E-3", -0.0025},
      {"2e+1", 20},
      {"1_000", 1000},
      {"1_000.2_5", 1000.25},
      {"0x1", 1},
      {"0x1F", 31},
      {"0xff", 255},
      {"-0x10", -16},
      {"0o17", 15},
      {"0b101", 5},
      {"0b1_0", 2},
      {"010", 8},
      {"-010", -8},
      {"0_7", 7},
      {"08", 8},
      {"019", 19},
      {"0.5e1", 5},
      {"99999999999999999999", 1e20},
      {"0x10000000000000000", 18446744073709551616.0},
      {"1e-400", 0},
      {".inf", kInf},
      {".Inf", kInf},
      {"+.INF", kInf},
      {"-.inf", -kInf},
      {"-.Inf", -kInf},
      {"-.INF", -kInf},
      {"!!float 1", 1},
      {"!!float '0.5'", 0.5},
      {"!!int 0x10", 16},
      {"!!int \"7\"", 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto config = decodeConfig("temperature: " + row.text + "\n");
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->Temperature, row.value);
  }
  for (const char* text : {".nan", ".NaN", ".NAN", "!!float .nan"}) {
    SCOPED_TRACE(text);
    const auto config = decodeConfig("temperature: "s + text);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_TRUE(std::isnan(config->Temperature));
  }
}

TEST(DecodeConfig, SurvivesHostileNestingAndAliasing) {
  // 10,000 collections inside the top-level mapping: as deep as it may go.
  const auto nested = [](std::string_view open, std::string_view close,
                         std::size_t depth) {
    return "extra: " + repeated(open, depth) + repeated(close, depth) +
           "\napikey: k\n";
  };
  const auto compact = [](std::size_t depth) {
    return "extra:\n" + repeated("- ", depth) + "x\napikey: k\n";
  };
  for (const std::string& deepest : {nested("[", "]", 10000), compact(10000)}) {
    SCOPED_TRACE(deepest.substr(0, 12));
    const auto config = decodeConfig(deepest);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->APIKey, "k");
  }
  const BadRow tooDeep[] = {
      {"flow", nested("[", "]", 10001),
       "yaml: line 1: collections nested deeper than 10000 levels"},
      {"block", compact(100000),
       "yaml: line 2: collections nested deeper than 10000 levels"},
  };
  for (const BadRow& row : tooDeep) expectFails(row);

  // Merges chained and nested as far: resolved without recursion.
  std::string chain = "a0: &a0 {model: m}\n";
  for (int i = 1; i <= 20000; ++i) {
    const std::string name = std::to_string(i);
    const std::string previous = std::to_string(i - 1);
    chain += "a" + name + ": &a" + name + " {<<: *a" + previous + "}\n";
  }
  const auto chained = decodeConfig(chain + "<<: *a20000\n");
  ASSERT_TRUE(chained.has_value()) << chained.error().message();
  EXPECT_EQ(chained->Model, "m");
  const auto inPlace = decodeConfig(repeated("{<<: ", 10000) + "{model: m}" +
                                    repeated("}", 10000));
  ASSERT_TRUE(inPlace.has_value()) << inPlace.error().message();
  EXPECT_EQ(inPlace->Model, "m");

  // "Billion laughs": each level names the previous one ten times.
  std::string laughs = "a0: &a0 [lol]\n";
  for (int level = 1; level <= 30; ++level) {
    const std::string name = std::to_string(level);
    const std::string previous = "*a" + std::to_string(level - 1);
    laughs += "a" + name + ": &a" + name + " [" + repeated(previous + ", ", 9) +
              previous + "]\n";
  }
  const auto skipped = decodeConfig(laughs + "apikey: k\n");
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  EXPECT_EQ(skipped->APIKey, "k");
  const auto asField = decodeConfig(laughs + "model: *a30\n");
  ASSERT_FALSE(asField.has_value());
  EXPECT_EQ(asField.error().message(),
            "yaml: unmarshal errors:\n"
            "  line 32: cannot unmarshal !!seq into string");

  // The same with merges: each level merges the previous one ten times.
  std::string merges = "m0: &m0 {model: lol}\n";
  for (int level = 1; level <= 30; ++level) {
    const std::string name = std::to_string(level);
    const std::string previous = "*m" + std::to_string(level - 1);
    merges += "m" + name + ": &m" + name + " {<<: [" +
              repeated(previous + ", ", 9) + previous + "]}\n";
  }
  const auto merged = decodeConfig(merges + "<<: *m30\n");
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(merged->Model, "lol");

  // A long key brought in again and again by an alias.
  const std::string longKey(200000, 'k');
  const std::string keyAliases =
      "x: &k " + longKey + "\n" + repeated("? *k\n: v\n", 20);
  const auto expanded = decodeConfig(keyAliases);
  ASSERT_FALSE(expanded.has_value());
  EXPECT_EQ(expanded.error().message(),
            "yaml: document contains excessive aliasing");
}

TEST(DecodeConfig, EnforcesItsLimits) {
  DecodeLimits limits;
  limits.maxNesting = 3;
  const std::string tooDeep = ": collections nested deeper than 3 levels";
  struct Row {
    std::string name, yaml, message;  // no message: it decodes
  } const depths[] = {
      {"flow", "extra: [[[a]]]\n", ""},
      {"flow, one more", "extra: [[[[a]]]]\n", "yaml: line 1" + tooDeep},
      {"block", "extra:\n- - - a\n", ""},
      {"block, one more", "extra:\n- - - - a\n", "yaml: line 2" + tooDeep},
      {"in a key", "? [[[a]]]\n: v\n", ""},
      {"in a key, one more", "? [[[[a]]]]\n: v\n", "yaml: line 1" + tooDeep},
      {"in a merge", "<<: [{x: [a]}]\n", ""},
      {"in a merge, one more", "<<: [{x: [[a]]}]\n", "yaml: line 1" + tooDeep},
  };
  for (const Row& row : depths) {
    SCOPED_TRACE(row.name);
    const auto config = decodeConfig(row.yaml, limits);
    if (row.message.empty()) {
      EXPECT_TRUE(config.has_value()) << config.error().message();
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), row.message);
    }
  }

  // Every event costs the flow collections open around it: 0, 1 and 2 for
  // the starts, 3 for each of the five scalars, 3, 2 and 1 for the ends.
  limits = DecodeLimits{};
  limits.flowScanPerByte = 0;
  const std::string wide = "extra: [[[a, b, c, d, e]]]\n";
  limits.flowScanAllowance = 24;
  EXPECT_TRUE(decodeConfig(wide, limits).has_value());
  limits.flowScanAllowance = 23;
  const auto slow = decodeConfig(wide, limits);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(),
            "yaml: line 1: too much text inside deeply nested flow "
            "collections");
  limits.flowScanAllowance = 0;
  limits.flowScanPerByte = 1;  // the input's 27 bytes
  EXPECT_TRUE(decodeConfig(wide, limits).has_value());
  limits.flowScanPerByte = 0;  // block collections cost nothing
  EXPECT_TRUE(
      decodeConfig("extra:\n- - - - a\napikey: k\n", limits).has_value());

  limits = DecodeLimits{};
  limits.maxListedRepeats = 4;
  const auto repeats =
      decodeConfig("a: 1\na: 2\na: 3\ntemperature: hot\na: 4\n", limits);
  ASSERT_FALSE(repeats.has_value());
  EXPECT_EQ(repeats.error().message(),
            "yaml: unmarshal errors:"
            "\n  line 2: mapping key \"a\" already defined at line 1"
            "\n  line 3: mapping key \"a\" already defined at line 1"
            "\n  line 3: mapping key \"a\" already defined at line 2"
            "\n  line 4: cannot unmarshal !!str `hot` into float64"
            "\n  line 5: mapping key \"a\" already defined at line 1"
            "\n  ... and 2 more repeated keys");
}

TEST(DecodeConfig, ReportsTypeErrorsTogetherInFileOrder) {
  const BadRow rows[] = {
      {"key=value file", "apikey=abc\n",
       unmarshal(
           "\n  line 1: cannot unmarshal !!str `apikey=abc` into Config")},
      {"long key=value file", "apikey=sk-123456\n",
       unmarshal(
           "\n  line 1: cannot unmarshal !!str `apikey=...` into Config")},
      {"top-level number", "# c\n42\n",
       unmarshal("\n  line 2: cannot unmarshal !!int `42` into Config")},
      {"top-level quoted null", "\"null\"",
       unmarshal("\n  line 1: cannot unmarshal !!str `null` into Config")},
      {"top-level sequence", "- apikey: a\n- model: b\n",
       unmarshal("\n  line 1: cannot unmarshal !!seq into Config")},
      {"top-level flow sequence", "[{apikey: a}]",
       unmarshal("\n  line 1: cannot unmarshal !!seq into Config")},
      {"word", "temperature: hot\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `hot` into float64")},
      {"single-quoted number", "temperature: '0.7'\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `0.7` into float64")},
      {"double-quoted number", "temperature: \"1\"\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `1` into float64")},
      {"block scalar number", "temperature: |\n  1\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `1\n` into float64")},
      {"booleans", "temperature: true\ntemperature2: x\n",
       unmarshal("\n  line 1: cannot unmarshal !!bool `true` into float64")},
      {"capital boolean", "temperature: FALSE\n",
       unmarshal("\n  line 1: cannot unmarshal !!bool `FALSE` into float64")},
      {"capital true", "temperature: TRUE\n",
       unmarshal("\n  line 1: cannot unmarshal !!bool `TRUE` into float64")},
      {"title-case true", "temperature: True\n",
       unmarshal("\n  line 1: cannot unmarshal !!bool `True` into float64")},
      {"lower-case false", "temperature: false\n",
       unmarshal("\n  line 1: cannot unmarshal !!bool `false` into float64")},
      {"title-case false", "temperature: False\n",
       unmarshal("\n  line 1: cannot unmarshal !!bool `False` into float64")},
      {"YAML 1.1 boolean word is text", "temperature: yes\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `yes` into float64")},
      {"date", "temperature: 2001-12-14\n",
       unmarshal("\n  line 1: cannot unmarshal !!timestamp `2001-12-14` into "
                 "float64")},
      {"timestamp", "temperature: 2001-12-14t21:59:43.10-05:00\n",
       unmarshal("\n  line 1: cannot unmarshal !!timestamp `2001-12...` into "
                 "float64")},
      {"spaced timestamp", "temperature: 2001-12-14 21:59:43.10 -5\n",
       unmarshal("\n  line 1: cannot unmarshal !!timestamp `2001-12...` into "
                 "float64")},
      {"too large", "temperature: 1e400\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `1e400` into float64")},
      {"too large integer", "temperature: " + repeated("9", 400) + "\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `9999999...` into "
                 "float64")},
      {"too large hexadecimal integer",
       "temperature: 0x" + repeated("f", 300) + "\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `0xfffff...` into "
                 "float64")},
      {"doubled underscore", "temperature: 1__0\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `1__0` into float64")},
      {"trailing underscore", "temperature: 1_\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `1_` into float64")},
      {"underscore after prefix", "temperature: 0x_1\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `0x_1` into float64")},
      {"bad hex digit", "temperature: 0xg\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `0xg` into float64")},
      {"bare prefix", "temperature: 0b\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `0b` into float64")},
      {"capital prefix", "temperature: 0X1\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `0X1` into float64")},
      {"two dots", "temperature: 1.5.2\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `1.5.2` into float64")},
      {"lone dot", "temperature: .\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `.` into float64")},
      {"signed nan", "temperature: -.nan\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `-.nan` into float64")},
      {"strtod-only forms", "temperature: inf\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `inf` into float64")},
      {"ten bytes shown whole", "temperature: abcdefghij\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `abcdefghij` into "
                 "float64")},
      {"eleven bytes cut", "temperature: abcdefghijk\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `abcdefg...` into "
                 "float64")},
      {"sequence", "temperature: [0.5]\n",
       unmarshal("\n  line 1: cannot unmarshal !!seq into float64")},
      {"mapping", "temperature:\n  value: 0.5\n",
       unmarshal("\n  line 2: cannot unmarshal !!map into float64")},
      {"string tag", "temperature: !!str 1\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `1` into float64")},
      {"non-specific tag", "temperature: ! 1\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `1` into float64")},
      {"integer tag on a decimal", "temperature: !!int 1.5\n",
       unmarshal("\n  line 1: cannot unmarshal !!int `1.5` into float64")},
      {"boolean tag", "temperature: !!bool 1\n",
       unmarshal("\n  line 1: cannot unmarshal !!bool `1` into float64")},
      {"local tag", "temperature: !celsius 20\n",
       unmarshal("\n  line 1: cannot unmarshal !celsius `20` into float64")},
      {"sequence for a string", "apikey: [sk-secret]\n",
       unmarshal("\n  line 1: cannot unmarshal !!seq into string")},
      {"mapping for a string", "model:\n  name: gpt\n",
       unmarshal("\n  line 2: cannot unmarshal !!map into string")},
      {"alias of a mapping", "x: &m {a: b}\nendpoint: *m\n",
       unmarshal("\n  line 2: cannot unmarshal !!map into string")},
      {"alias of a word", "x: &w warm\n\ntemperature: *w\n",
       unmarshal("\n  line 3: cannot unmarshal !!str `warm` into float64")},
      {"several at once",
       "temperature: hot\napikey: [k]\nextra: 1\nmodel: {a: 1}\nendpoint: ok\n",
       unmarshal("\n  line 1: cannot unmarshal !!str `hot` into float64"
                 "\n  line 2: cannot unmarshal !!seq into string"
                 "\n  line 4: cannot unmarshal !!map into string")},
      {"type errors and repeated keys in file order",
       "model: [a]\nextra: 1\nextra: 2\ntemperature: hot\n",
       unmarshal("\n  line 1: cannot unmarshal !!seq into string"
                 "\n  line 3: mapping key \"extra\" already defined at line 2"
                 "\n  line 4: cannot unmarshal !!str `hot` into float64")},
  };
  for (const BadRow& row : rows) expectFails(row);
}

TEST(DecodeConfig, RejectsRepeatedKeys) {
  const BadRow rows[] = {
      {"equal values", "apikey: a\napikey: a\n",
       unmarshal(
           "\n  line 2: mapping key \"apikey\" already defined at line 1")},
      {"every pair, quoted and plain", "'model': a\n\"model\": b\nmodel: c\n",
       unmarshal(
           "\n  line 2: mapping key \"model\" already defined at line 1"
           "\n  line 3: mapping key \"model\" already defined at line 1"
           "\n  line 3: mapping key \"model\" already defined at line 2")},
      {"pairs of two keys in the order of the file",
       "a: 1\nb: 1\na: 2\nb: 2\na: 3\n",
       unmarshal("\n  line 3: mapping key \"a\" already defined at line 1"
                 "\n  line 4: mapping key \"b\" already defined at line 2"
                 "\n  line 5: mapping key \"a\" already defined at line 1"
                 "\n  line 5: mapping key \"a\" already defined at line 3")},
      {"two merge keys", "<<: {model: a}\n<<: {model: b}\n",
       unmarshal("\n  line 2: mapping key \"<<\" already defined at line 1")},
      {"unknown key", "max_tokens: 1\nmax_tokens: 2\n",
       unmarshal("\n  line 2: mapping key \"max_tokens\" already defined at "
                 "line 1")},
      {"flow mapping", "{a: 1, b: 2, a: 3}",
       unmarshal("\n  line 1: mapping key \"a\" already defined at line 1")},
      {"nested in an unknown key's value",
       "extra:\n  - x: 1\n    y: 2\n    \"x\": 3\n",
       unmarshal("\n  line 4: mapping key \"x\" already defined at line 2")},
      {"through an alias", "&k temperature: 1\n*k : 2\n",
       unmarshal("\n  line 2: mapping key \"temperature\" already defined at "
                 "line 1")},
      {"the later value is not decoded", "temperature: 1\ntemperature: hot\n",
       unmarshal("\n  line 2: mapping key \"temperature\" already defined at "
                 "line 1")},
      {"escaped in the message",
       "\"a\\\"\\\\\\n\\t\\r\\x01\\x7f\\u0085\\u00e9\": 1\n"
       "\"a\\\"\\\\\\n\\t\\r\\x01\\x7f\\u0085\\u00e9\": 2\n",
       unmarshal("\n  line 2: mapping key \"a\\\"\\\\\\n\\t\\r\\x01\\x7f"
                 "\\u0085\xc3\xa9\" already defined at line 1")},
  };
  for (const BadRow& row : rows) expectFails(row);
}

TEST(DecodeConfig, ReportsMergedValuesAndFailedMerges) {
  const std::string notAMap =
      "yaml: map merge requires map or sequence of maps as the value";
  const BadRow rows[] = {
      {"merged type errors stand where the merge key stands",
       "a: &a {temperature: hot,\n  apikey: [k]}\nmodel: [x]\n<<: *a\n"
       "endpoint: [y]\n",
       unmarshal("\n  line 3: cannot unmarshal !!seq into string"
                 "\n  line 1: cannot unmarshal !!str `hot` into float64"
                 "\n  line 2: cannot unmarshal !!seq into string"
                 "\n  line 5: cannot unmarshal !!seq into string")},
      {"a merged alias stands where it is written",
       "w: &w warm\nm: &m\n  x: 1\n  temperature: *w\n<<: *m\n",
       unmarshal("\n  line 4: cannot unmarshal !!str `warm` into float64")},
      {"an own key's value is decoded, not the merged one",
       "<<: {temperature: hot}\ntemperature: cold\n",
       unmarshal("\n  line 2: cannot unmarshal !!str `cold` into float64")},
      {"a scalar", "<<: 5\n", notAMap},
      {"nothing", "model: m\n<<:\n", notAMap},
      {"an alias of a scalar", "s: &s x\n<<: *s\n", notAMap},
      {"an alias of a sequence of mappings", "s: &s [{model: m}]\n<<: *s\n",
       notAMap},
      {"a scalar in a sequence", "<<: [{model: m}, 5]\n", notAMap},
      {"a sequence in a sequence", "<<: [[{model: m}]]\n", notAMap},
      {"an alias of a scalar in a sequence", "s: &s x\n<<: [*s]\n", notAMap},
      {"inside a merged mapping", "a: &a {<<: 5}\n<<: *a\n", notAMap},
      {"wins over type errors", "temperature: hot\n<<: 5\n", notAMap},
      {"the top level merges itself", "--- &x\n<<: *x\n",
       "yaml: anchor 'x' value contains itself"},
      {"a mapping merges itself", "a: &a {model: m, <<: *a}\n<<: *a\n",
       "yaml: anchor 'a' value contains itself"},
      {"two mappings merge each other",
       "a: &x {b: &y {<<: *x}, <<: *y}\n<<: *x\n",
       "yaml: anchor 'y' value contains itself"},
      {"malformed YAML wins over a failed merge", "<<: 5\n\"x\n",
       "yaml: line 3: found unexpected end of stream"},
  };
  for (const BadRow& row : rows) expectFails(row);
}

TEST(DecodeConfig, RejectsMalformedYAML) {
  const BadRow rows[] = {
      {"unterminated quote", "apikey: \"sk-1\nmodel: m",
       "yaml: line 2: found unexpected end of stream"},
      {"sequence entry in a mapping", "apikey: a\n- b\n",
       "yaml: line 2: did not find expected key"},
      {"colon in a plain value", "apikey: a: b\n",
       "yaml: line 1: mapping values are not allowed in this context"},
      {"tab indentation", "extra:\n\tx: 1\n",
       "yaml: line 2: found character that cannot start any token"},
      {"unclosed flow sequence", "extra: [a, b\n",
       "yaml: line 2: did not find expected ',' or ']'"},
      {"text after the root node", "{apikey: a}\nmodel: b\n",
       "yaml: line 2: did not find expected <document start>"},
      {"unsupported YAML version", "%YAML 2.0\n---\napikey: a\n",
       "yaml: line 1: found incompatible YAML document"},
      {"unknown anchor", "x: 1\napikey: *nope\n",
       "yaml: line 2: unknown anchor 'nope' referenced"},
      {"unknown anchor in a skipped value", "extra: [a, *nope]\n",
       "yaml: line 1: unknown anchor 'nope' referenced"},
      {"malformed YAML wins over type errors", "temperature: hot\n\"x\n",
       "yaml: line 3: found unexpected end of stream"},
      {"NUL", "apikey: a\0b\n"s, "yaml: control characters are not allowed"},
      {"control character", "apikey: a\x01\n",
       "yaml: control characters are not allowed"},
      {"DEL", "model: a\x7f\n", "yaml: control characters are not allowed"},
      {"invalid UTF-8 lead byte", "model: \xff\n",
       "yaml: invalid leading UTF-8 octet"},
      {"invalid UTF-8 continuation", "model: \xc3(\n",
       "yaml: invalid trailing UTF-8 octet"},
      {"truncated UTF-8", "model: \xc3",
       "yaml: incomplete UTF-8 octet sequence"},
      {"encoded surrogate", "model: \xed\xa0\x80\n",
       "yaml: invalid Unicode character"},
      {"odd UTF-16 length", utf16("a: b", true).substr(0, 9),
       "yaml: incomplete UTF-16 character"},
      {"escaped surrogate pair", "model: \"\\ud800\\udc00\"\n",
       "yaml: line 1: found invalid Unicode character escape code"},
      {"lone UTF-16 high surrogate", utf16(u"a: \xd800 b", true),
       "yaml: expected low surrogate area"},
      {"lone UTF-16 low surrogate", utf16(u"a: \xdc00 b", false),
       "yaml: unexpected low surrogate area"},
      {"UTF-16 high surrogate before a mark", utf16(u"a: \xd800\ufeff", true),
       "yaml: expected low surrogate area"},
      {"cut UTF-16 surrogate pair", utf16(u"a: \xd800", true),
       "yaml: incomplete UTF-16 surrogate pair"},
  };
  for (const BadRow& row : rows) expectFails(row);
}

TEST(LoadConfig, ReadsTheFileAndPassesFileErrorsOn) {
  const testing::TempDir dir;
  const std::string file =
      dir.write("pictitle.yaml", "apikey: sk-1\ntemperature: 0x1\n").string();
  const auto config = loadConfig(file);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->APIKey, "sk-1");
  EXPECT_EQ(config->Temperature, 1);

  const std::string bad = dir.write("bad.yaml", "temperature: hot\n").string();
  const auto decodeFailure = loadConfig(bad);
  ASSERT_FALSE(decodeFailure.has_value());
  EXPECT_EQ(decodeFailure.error().message(),
            unmarshal("\n  line 1: cannot unmarshal !!str `hot` into float64"));

  const std::string missing = (dir.path() / "missing.yaml").string();
  const auto notFound = loadConfig(missing);
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().message(),
            "open " + missing + ": no such file or directory");

  const std::string directory = dir.path().string();
  const auto notAFile = loadConfig(directory);
  ASSERT_FALSE(notAFile.has_value());
  EXPECT_EQ(notAFile.error().message(),
            "read " + directory + ": is a directory");
}

}  // namespace
}  // namespace pictitle
