// The JSON files of a sharded run that the shards and the merge read back
// (manifests, output documents, split files) are ours, but a damaged or
// hostile one must not crash a merge: they are parsed with a bound on their
// nesting, checked while the text is read and before anything walks the
// value recursively.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace vmh::shard {

// Far deeper than any file we write (an output document nests its groups a
// few levels deep), far shallower than what would exhaust a stack.
constexpr int kMaxJsonDepth = 128;

// Parses `input` (a string or a stream); throws on a syntax error or values
// nested more than kMaxJsonDepth levels deep.
template <class Input>
nlohmann::json parse_bounded_json(Input&& input) {
  return nlohmann::json::parse(
      std::forward<Input>(input), [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxJsonDepth)
          throw std::runtime_error("values are nested more than " + std::to_string(kMaxJsonDepth) +
                                   " levels deep");
        return true;
      });
}

}  // namespace vmh::shard
