// The first document of a YAML stream, read once through libyaml's events:
// anchors and aliases, merge keys, repeated keys, and the bounds that keep
// hostile input in proportion to its size. It gives the values of the keys a
// record asks for; what they mean is the record's business.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/scalar.hpp"

namespace pictitle {

// Bounds on what readFirstDocument accepts: they keep its time and memory
// in proportion to the input. Tests pass small ones to see each fire.
struct DecodeLimits {
  // Collections may nest this deep inside the top-level node.
  std::size_t maxNesting = 10000;
  // libyaml's scanner works in proportion to the open flow collections for
  // every token; their count summed over the events may reach this much
  // (about a second's scanning, room for one structure nested maxNesting
  // deep) plus flowScanPerByte for each byte of input.
  std::size_t flowScanAllowance = 200'000'000;
  std::size_t flowScanPerByte = 1000;
  // Text brought in through aliases (keys, for their comparison) may total
  // the input's size plus this much.
  std::size_t aliasAllowance = std::size_t{1} << 20;
  // Lines listed for repeated keys; the ones past it are only counted.
  std::size_t maxListedRepeats = 10000;
};

enum class NodeKind { kScalar, kSequence, kMapping };

// A node of the document as a record's reader sees it: the top-level node,
// or the value of a key asked for.
struct DocumentValue {
  NodeKind kind = NodeKind::kScalar;
  YamlScalar scalar;     // for kScalar; an alias gives its anchor's scalar
  std::size_t line = 0;  // where it stands: an alias where it is written
  // Its messages' place in the order of the file: (order, 0) for a node
  // written in place, (the "<<" key's order, the node's order) for a value
  // a merge brings in.
  std::size_t order = 0;
  std::size_t suborder = 0;
};

// A line of "yaml: unmarshal errors:" and its place in the order of the
// file, as in DocumentValue.
struct DocumentProblem {
  std::size_t order = 0;
  std::size_t suborder = 0;
  std::string text;
};

struct YamlDocument {
  // The top-level node; nullopt when the stream holds no document.
  std::optional<DocumentValue> root;
  // When the top level is a mapping, one entry per key asked: the value
  // written in that mapping, else the one its merges bring in, else
  // nullopt. Empty for any other top level.
  std::vector<std::optional<DocumentValue>> values;
  // One "line N: mapping key \"KEY\" already defined at line M" for each
  // pair of equal keys in one mapping, at any depth, the first
  // limits.maxListedRepeats of them; unlistedRepeats counts the rest.
  std::vector<DocumentProblem> repeats;
  std::size_t unlistedRepeats = 0;
};

// Reads the first document of `yaml` (later ones are not parsed): a scalar
// key equal to one of `keys` gives the matching entry of `values`, the first
// of a repeated key winning. Aliases resolve to their anchor's node. A merge
// key ("<<" plain, or tagged !!merge) that reaches the top level merges a
// mapping, an alias of one or a sequence of those; own keys win, then
// earlier mappings. Errors, holding no scalar's text but anchors' names and
// the parser's descriptions: YamlParser's; "yaml: line N: unknown anchor
// 'NAME' referenced"; "yaml: line N: collections nested deeper than MAX
// levels"; "yaml: line N: too much text inside deeply nested flow
// collections"; "yaml: document contains excessive aliasing"; "yaml: map
// merge requires map or sequence of maps as the value"; "yaml: anchor 'NAME'
// value contains itself".
[[nodiscard]] std::expected<YamlDocument, Error> readFirstDocument(
    std::string_view yaml, std::span<const std::string_view> keys,
    const DecodeLimits& limits);

}  // namespace pictitle
