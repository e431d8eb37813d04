#include "config/yaml_document.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml.h>

#include "base/text.hpp"
#include "config/scalar.hpp"
#include "config/yaml_parser.hpp"

namespace pictitle {
namespace {

struct KeptMapping;

struct Node {
  NodeKind kind = NodeKind::kScalar;
  YamlScalar scalar;      // for kScalar
  std::size_t line = 0;   // where the node (or the alias naming it) stands
  std::size_t order = 0;  // its event's place in the stream
  bool opened = false;    // a collection whose events follow and must be read
  bool flow = false;      // an opened collection in flow style
  KeptMapping* kept = nullptr;  // an anchored mapping: what it gives a merge
};

// The index into the keys asked for of a key that is none of them.
constexpr std::size_t kNoKey = std::numeric_limits<std::size_t>::max();

// A value given to a key asked for, and where it stands: an alias stands
// where it is written, not where its anchor is.
struct KeptValue {
  const Node* node = nullptr;  // nullptr: the key is not given
  std::size_t line = 0;
  std::size_t order = 0;
};
using KeptValues = std::vector<KeptValue>;

// A merged key only fills what the mapping lacks: it is no repetition of an
// own key.
void fillMissing(KeptValues& into, const KeptValues& from) {
  for (std::size_t i = 0; i < into.size(); ++i) {
    if (into[i].node == nullptr) into[i] = from[i];
  }
}

// One mapping a "<<" key merges, written in place or named by an alias.
struct MergeSource {
  KeptMapping* mapping = nullptr;  // nullptr: not a mapping; the merge fails
  std::string anchor;    // the alias's anchor; empty for a mapping in place
  bool entered = false;  // being resolved through this alias right now
};

// A mapping that can reach the top level (the top level itself, an anchored
// mapping, one that a "<<" key merges): the values of the keys asked for
// written in it and the mappings its "<<" key merges, in their order.
struct KeptMapping {
  explicit KeptMapping(std::size_t keys) : values(keys), result(keys) {}

  KeptValues values;
  std::vector<MergeSource> merged;
  std::size_t mergeOrder = 0;  // the "<<" key's place in the stream
  bool resolved = false;
  KeptValues result;  // once resolved: the values with the merged ones
};

std::size_t saturatingSum(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b
             ? std::numeric_limits<std::size_t>::max()
             : a + b;
}

std::size_t saturatingProduct(std::size_t a, std::size_t b) {
  return b != 0 && a > std::numeric_limits<std::size_t>::max() / b
             ? std::numeric_limits<std::size_t>::max()
             : a * b;
}

// Reads the first document's events once, in order. Every collection is
// walked with an explicit stack, so that nesting costs heap, not call stack;
// mappings that can reach the top level keep a KeptMapping, and the merges
// are resolved once the document is complete, since "<<" may stand before
// the keys it yields to.
class DocumentReader {
 public:
  DocumentReader(std::string_view yaml, std::span<const std::string_view> keys,
                 const DecodeLimits& limits)
      : parser_(yaml),
        keys_(keys),
        limits_(limits),
        scanBudget_(saturatingSum(
            limits.flowScanAllowance,
            saturatingProduct(yaml.size(), limits.flowScanPerByte))),
        aliasBudget_(saturatingSum(yaml.size(), limits.aliasAllowance)) {}

  [[nodiscard]] std::expected<YamlDocument, Error> read() {
    if (auto ok = next(); !ok) return std::unexpected(ok.error());  // stream
    if (auto ok = next(); !ok) return std::unexpected(ok.error());
    if (event_.type() == YAML_STREAM_END_EVENT) return YamlDocument{};
    if (auto ok = next(); !ok) return std::unexpected(ok.error());  // root

    auto root = readNode();
    if (!root) return std::unexpected(root.error());
    KeptMapping* rootMapping = nullptr;
    if (root->kind == NodeKind::kMapping) {
      rootMapping = root->kept != nullptr ? root->kept : newMapping();
    }
    if (root->opened) {
      if (auto ok = walk(*root, rootMapping); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = next(); !ok) return std::unexpected(ok.error());
    // libyaml ends a document without a "..." marker at whatever token
    // follows the root node, so only the next event shows that this is a
    // "---" (or the end) rather than text left over in this document.
    // Later documents themselves are never parsed.
    if (event_.get().data.document_end.implicit != 0) {
      if (auto ok = next(); !ok) return std::unexpected(ok.error());
    }

    YamlDocument document;
    document.root = DocumentValue{root->kind, std::move(root->scalar),
                                  root->line, root->order, 0};
    if (rootMapping != nullptr) {
      if (auto ok = resolveMerges(*rootMapping); !ok) {
        return std::unexpected(ok.error());
      }
      document.values = valuesOf(*rootMapping);
    }
    document.repeats = std::move(repeats_);
    document.unlistedRepeats = unlistedRepeats_;
    return document;
  }

 private:
  // Earlier lines of each key in one mapping.
  using KeyLines = std::unordered_map<std::string, std::vector<std::size_t>>;

  struct Frame {
    bool mapping = false;
    bool flow = false;
    bool atKey = true;
    KeyLines keys;
    KeptMapping* kept = nullptr;       // a mapping whose values are kept
    KeptMapping* mergeInto = nullptr;  // a sequence given to "<<": merges
                                       // its entries into this mapping
    std::size_t key = kNoKey;          // the key just read: its index in keys_
    bool mergeNext = false;            // the key just read is the merge key
  };
  using Stack = std::vector<Frame>;

  // Parses the next event. libyaml's scanner does work in proportion to the
  // open flow collections for every token, so their count, summed over the
  // events, is held to a budget that grows with the input's size.
  [[nodiscard]] std::expected<void, Error> next() {
    if (auto ok = parser_.parse(event_); !ok) return ok;
    ++order_;
    if (flowDepth_ > scanBudget_ - scanWork_) {  // scanWork_ <= scanBudget_
      return std::unexpected(
          Error("yaml: line " + decimal(event_.line()) +
                ": too much text inside deeply nested flow collections"));
    }
    scanWork_ += flowDepth_;
    return {};
  }

  KeptMapping* newMapping() { return &mappings_.emplace_back(keys_.size()); }

  // The node the current event starts. Anchors are recorded, an anchored
  // mapping with a KeptMapping of its own; an alias gives a copy of the node it
  // names, standing at the alias's line.
  [[nodiscard]] std::expected<Node, Error> readNode() {
    const yaml_event_t& event = event_.get();
    Node node;
    node.line = event_.line();
    node.order = order_;
    const yaml_char_t* anchor = nullptr;
    switch (event.type) {
      case YAML_ALIAS_EVENT: {
        auto anchored = lookUpAnchor(event.data.alias.anchor);
        if (!anchored) return std::unexpected(anchored.error());
        const Node& target = **anchored;
        if (target.kind == NodeKind::kScalar) {
          const std::size_t size = target.scalar.text.size();
          if (size > aliasBudget_) {
            return std::unexpected(
                Error("yaml: document contains excessive aliasing"));
          }
          aliasBudget_ -= size;
        }
        node.kind = target.kind;
        node.scalar = target.scalar;
        return node;
      }
      case YAML_SCALAR_EVENT:
        node.scalar.text = parser_.scalarText(event_);
        if (event.data.scalar.tag != nullptr) {
          node.scalar.tag =
              reinterpret_cast<const char*>(event.data.scalar.tag);
        }
        node.scalar.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        anchor = event.data.scalar.anchor;
        break;
      case YAML_SEQUENCE_START_EVENT:
        node.kind = NodeKind::kSequence;
        node.opened = true;
        node.flow = event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        anchor = event.data.sequence_start.anchor;
        break;
      case YAML_MAPPING_START_EVENT:
        node.kind = NodeKind::kMapping;
        node.opened = true;
        node.flow = event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        anchor = event.data.mapping_start.anchor;
        if (anchor != nullptr) node.kept = newMapping();
        break;
      default:
        return std::unexpected(Error("yaml: unexpected event"));
    }
    if (anchor != nullptr) {
      // A redefinition only changes what later aliases name: nodes already
      // taken from the old anchor keep pointing at it.
      Node& named = nodes_.emplace_back(node);
      named.opened = false;  // an alias never reopens the collection's events
      anchors_[reinterpret_cast<const char*>(anchor)] = &named;
    }
    return node;
  }

  [[nodiscard]] std::expected<const Node*, Error> lookUpAnchor(
      const yaml_char_t* anchor) const {
    const std::string name(reinterpret_cast<const char*>(anchor));
    const auto found = anchors_.find(name);
    if (found == anchors_.end()) {
      return std::unexpected(Error("yaml: line " + decimal(event_.line()) +
                                   ": unknown anchor '" + name +
                                   "' referenced"));
    }
    return found->second;
  }

  // Records `key` in `seen` and one line for each earlier occurrence; true
  // when there was one. Past the listing limit the lines are only counted.
  bool checkDuplicate(KeyLines& seen, const std::string& key, std::size_t line,
                      std::size_t order) {
    std::vector<std::size_t>& lines = seen[key];
    const std::size_t listed =
        std::min(lines.size(), limits_.maxListedRepeats - repeats_.size());
    for (std::size_t i = 0; i < listed; ++i) {
      repeats_.push_back({order, 0,
                          "line " + decimal(line) + ": mapping key " +
                              quote(key) + " already defined at line " +
                              decimal(lines[i])});
    }
    unlistedRepeats_ += lines.size() - listed;
    const bool repeated = !lines.empty();
    lines.push_back(line);
    return repeated;
  }

  // Opens a collection whose start event was just read.
  [[nodiscard]] std::expected<void, Error> push(Stack& stack, const Node& node,
                                                KeptMapping* kept,
                                                KeptMapping* mergeInto) {
    // The stack holds the top-level node and the collections around `node`.
    if (stack.size() > limits_.maxNesting) {
      return std::unexpected(Error("yaml: line " + decimal(node.line) +
                                   ": collections nested deeper than " +
                                   decimal(limits_.maxNesting) + " levels"));
    }
    Frame& frame = stack.emplace_back();
    frame.mapping = node.kind == NodeKind::kMapping;
    frame.flow = node.flow;
    frame.kept = frame.mapping ? kept : nullptr;
    frame.mergeInto = mergeInto;
    if (frame.flow) ++flowDepth_;
    return {};
  }

  // Reads the events of the collection `top` starts, through its end.
  // Mappings are checked for repeated keys at every depth, anchors recorded
  // and aliases checked, but aliased collections are never expanded.
  [[nodiscard]] std::expected<void, Error> walk(const Node& top,
                                                KeptMapping* topMapping) {
    Stack stack;
    if (auto ok = push(stack, top, topMapping, nullptr); !ok) return ok;
    while (!stack.empty()) {
      if (auto ok = next(); !ok) return ok;
      const yaml_event_type_t type = event_.type();
      if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
        if (stack.back().flow) --flowDepth_;
        stack.pop_back();
      } else {
        const bool atKey = stack.back().mapping && stack.back().atKey;
        auto opened = atKey ? readKey(stack) : readValue(stack);
        if (!opened) return std::unexpected(opened.error());
        if (*opened) continue;  // the new collection is complete at its end
      }
      if (!stack.empty() && stack.back().mapping) {
        stack.back().atKey = !stack.back().atKey;
      }
    }
    return {};
  }

  // A key of the mapping on top of the stack; true when it opened a
  // collection.
  [[nodiscard]] std::expected<bool, Error> readKey(Stack& stack) {
    Frame& frame = stack.back();
    const bool alias = event_.type() == YAML_ALIAS_EVENT;
    auto key = readNode();  // an alias key is copied: its text is compared
    if (!key) return std::unexpected(key.error());
    frame.key = kNoKey;
    frame.mergeNext = false;
    if (key->kind == NodeKind::kScalar) {
      const bool repeated =
          checkDuplicate(frame.keys, key->scalar.text, key->line, key->order);
      // A repeated key is already an error; its value is only checked for
      // well-formedness, so that no value is decoded twice.
      if (frame.kept != nullptr && !repeated) {
        if (!alias && isMergeKey(key->scalar)) {
          frame.mergeNext = true;
          frame.kept->mergeOrder = key->order;
        } else {
          frame.key = indexOfKey(key->scalar.text);
        }
      }
    }
    if (!key->opened) return false;
    if (auto ok = push(stack, *key, key->kept, nullptr); !ok) {
      return std::unexpected(ok.error());
    }
    return true;
  }

  // A value of the mapping, or an entry of the sequence, on top of the
  // stack; true when it opened a collection.
  [[nodiscard]] std::expected<bool, Error> readValue(Stack& stack) {
    Frame& frame = stack.back();
    if (frame.mergeInto != nullptr) {
      return readMergeSource(stack, *frame.mergeInto);
    }
    if (frame.mergeNext) {
      frame.mergeNext = false;
      KeptMapping& target = *frame.kept;
      if (event_.type() != YAML_SEQUENCE_START_EVENT) {
        return readMergeSource(stack, target);
      }
      auto node = readNode();
      if (!node) return std::unexpected(node.error());
      if (auto ok = push(stack, *node, nullptr, &target); !ok) {
        return std::unexpected(ok.error());
      }
      return true;
    }

    const std::size_t key = frame.key;
    frame.key = kNoKey;
    KeptValue* slot = key == kNoKey ? nullptr : &frame.kept->values[key];
    if (event_.type() == YAML_ALIAS_EVENT) {
      auto anchored = lookUpAnchor(event_.get().data.alias.anchor);
      if (!anchored) return std::unexpected(anchored.error());
      if (slot != nullptr) *slot = {*anchored, event_.line(), order_};
      return false;
    }
    auto node = readNode();
    if (!node) return std::unexpected(node.error());
    if (slot != nullptr) {
      *slot = {&nodes_.emplace_back(*node), node->line, node->order};
    }
    if (!node->opened) return false;
    if (auto ok = push(stack, *node, node->kept, nullptr); !ok) {
      return std::unexpected(ok.error());
    }
    return true;
  }

  // One mapping for `target` to merge: the value of its "<<" key or an entry
  // of the sequence given there. Anything but a mapping (a scalar, an alias
  // of one or of a sequence, a sequence in the sequence) fails the merge
  // when the merges are resolved.
  [[nodiscard]] std::expected<bool, Error> readMergeSource(
      Stack& stack, KeptMapping& target) {
    if (event_.type() == YAML_ALIAS_EVENT) {
      const yaml_char_t* anchor = event_.get().data.alias.anchor;
      auto anchored = lookUpAnchor(anchor);
      if (!anchored) return std::unexpected(anchored.error());
      const Node& named = **anchored;
      target.merged.push_back(
          {named.kind == NodeKind::kMapping ? named.kept : nullptr,
           reinterpret_cast<const char*>(anchor), false});
      return false;
    }
    auto node = readNode();
    if (!node) return std::unexpected(node.error());
    KeptMapping* mapping = nullptr;
    if (node->kind == NodeKind::kMapping) {
      mapping = node->kept != nullptr ? node->kept : newMapping();
    }
    target.merged.push_back({mapping, "", false});
    if (!node->opened) return false;
    if (auto ok = push(stack, *node, mapping, nullptr); !ok) {
      return std::unexpected(ok.error());
    }
    return true;
  }

  // Gives each KeptMapping reached from `top` its result: its own values,
  // and each value it lacks from the first merged mapping that has it (after
  // that mapping's own merges). Iterative, since merges may chain without
  // bound; each mapping is resolved once. Coming back to an alias that is still
  // being resolved means that the anchor's value merges itself.
  [[nodiscard]] std::expected<void, Error> resolveMerges(KeptMapping& top) {
    struct Step {
      KeptMapping* mapping = nullptr;
      std::size_t next = 0;
      MergeSource* via = nullptr;  // the alias it was reached through
      KeptValues values;
    };
    std::vector<Step> steps;
    steps.push_back({&top, 0, nullptr, top.values});
    while (!steps.empty()) {
      Step& step = steps.back();
      if (step.next == step.mapping->merged.size()) {
        step.mapping->result = step.values;
        step.mapping->resolved = true;
        if (step.via != nullptr) step.via->entered = false;
        const KeptValues done = std::move(step.values);
        steps.pop_back();
        if (!steps.empty()) fillMissing(steps.back().values, done);
        continue;
      }
      MergeSource& source = step.mapping->merged[step.next++];
      if (source.mapping == nullptr) {
        return std::unexpected(Error(
            "yaml: map merge requires map or sequence of maps as the value"));
      }
      if (source.mapping->resolved) {
        fillMissing(step.values, source.mapping->result);
        continue;
      }
      MergeSource* via = nullptr;
      if (!source.anchor.empty()) {
        if (source.entered) {
          return std::unexpected(Error("yaml: anchor '" + source.anchor +
                                       "' value contains itself"));
        }
        source.entered = true;
        via = &source;
      }
      steps.push_back({source.mapping, 0, via, source.mapping->values});
    }
    return {};
  }

  // The index in keys_ of `key`; kNoKey when it is none of them.
  [[nodiscard]] std::size_t indexOfKey(std::string_view key) const {
    const auto found = std::find(keys_.begin(), keys_.end(), key);
    return found == keys_.end()
               ? kNoKey
               : static_cast<std::size_t>(found - keys_.begin());
  }

  // The values the resolved top-level mapping gives the keys asked for: one
  // written there stands where it is written, a merged one where the "<<"
  // key stands.
  [[nodiscard]] std::vector<std::optional<DocumentValue>> valuesOf(
      const KeptMapping& top) const {
    std::vector<std::optional<DocumentValue>> values(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      const bool own = top.values[i].node != nullptr;
      const KeptValue& value = own ? top.values[i] : top.result[i];
      if (value.node == nullptr) continue;
      values[i] = DocumentValue{value.node->kind, value.node->scalar,
                                value.line, own ? value.order : top.mergeOrder,
                                own ? 0 : value.order};
    }
    return values;
  }

  YamlParser parser_;
  YamlEvent event_;
  std::span<const std::string_view> keys_;
  DecodeLimits limits_;
  std::size_t order_ = 0;
  std::size_t flowDepth_ = 0;
  std::size_t scanWork_ = 0;
  std::size_t scanBudget_;
  std::size_t aliasBudget_;
  // Nodes that outlive their events (anchors' and keys' values) and the
  // kept mappings, at stable addresses.
  std::deque<Node> nodes_;
  std::deque<KeptMapping> mappings_;
  std::unordered_map<std::string, const Node*> anchors_;
  std::vector<DocumentProblem> repeats_;
  std::size_t unlistedRepeats_ = 0;
};

}  // namespace

std::expected<YamlDocument, Error> readFirstDocument(
    std::string_view yaml, std::span<const std::string_view> keys,
    const DecodeLimits& limits) {
  DocumentReader reader(yaml, keys, limits);
  return reader.read();
}

}  // namespace pictitle
