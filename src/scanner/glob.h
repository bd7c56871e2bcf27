#ifndef TARVEL_SCANNER_GLOB_H_
#define TARVEL_SCANNER_GLOB_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel::scanner {

// One exclusion pattern, compiled once and matched against many subjects.
//
// The language: "*" any run of characters without "/"; "?" one character
// other than "/"; "[abc]", "[a-z]" one character of the set ("[^...]" and
// "[!...]" one not in it; a "]" right after the opening is a member; a class
// never matches "/"); "{a,b,...}" one of the alternatives, which may contain
// any term including "/" and further braces; "**" as a whole path element
// zero or more whole elements ("**/x" matches "x" and "a/b/x", a trailing
// "/**" also matches the element before it, "**" alone matches anything);
// "**" inside an element is "*". A backslash is not an escape character (the
// caller has turned it into "/"). The whole subject must match.
//
// Braces are expanded into separate alternatives so that whether a "**" is a
// whole element is decided on the expanded text. Alternatives that are plain
// text, or plain text joined by "*", take byte-level fast paths; all others
// run together as one bit-parallel position automaton (no backtracking), so
// a match costs O(subject length x expanded pattern length / 64).
class Glob {
 public:
  // Expansion limits: a pattern beyond them matches nothing, like a
  // malformed one, but says so through too_complex().
  // Brace expansion may yield at most kMaxAlternatives alternatives, whose
  // lengths together exceed the pattern's own length by at most
  // kMaxExpandedChars characters.
  static constexpr size_t kMaxAlternatives = 1024;
  static constexpr size_t kMaxExpandedChars = 8192;
  static constexpr int kMaxBraceDepth = 64;

  // `pattern` must already be normalised. A malformed pattern (an unclosed
  // class or brace) compiles to one that matches nothing.
  explicit Glob(std::string_view pattern);

  // Whether the whole of `subject` (already normalised) matches.
  bool Match(std::string_view subject) const;

  // False when the pattern was malformed or over the limits.
  bool valid() const { return valid_; }
  // True when the pattern is over the expansion limits, so that a caller can
  // tell the user instead of silently excluding nothing.
  bool too_complex() const { return too_complex_; }

 private:
  enum class Op : uint8_t {
    kLit,        // the character `arg`
    kAny,        // one character other than "/"
    kClass,      // one character other than "/" in classes_[arg]
    kStar,       // [^/]*
    kAnyStar,    // .*   ("**" alone)
    kDirPrefix,  // (.*/)?   a leading or inner "**/"
    kDirSuffix,  // (/.*)?   a trailing "/**"
  };
  struct Instr {
    Op op;
    uint32_t arg;
  };
  using Program = std::vector<Instr>;
  // Instruction lists stored back to back.
  struct Alternatives {
    std::vector<Instr> data;
    std::vector<uint32_t> ends;  // where each list ends in `data`

    size_t size() const { return ends.size(); }
    std::span<const Instr> At(size_t k) const {
      size_t begin = k == 0 ? 0 : ends[k - 1];
      return std::span<const Instr>(data).subspan(begin, ends[k] - begin);
    }
    void Add(std::span<const Instr> list) {
      data.insert(data.end(), list.begin(), list.end());
      ends.push_back(uint32_t(data.size()));
    }
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };

  // The programs of all other alternatives laid end to end: a program of m
  // instructions at offset o owns positions o..o+m, where o+m (which has no
  // instruction) accepts. The state is two bit masks over all positions:
  // `at` (bit i: before instruction i) and `in` (bit i: inside the repeating
  // part of directory operator i). Since nothing leaves an accepting
  // position, alternatives never run into each other.
  struct Automaton {
    size_t words = 0;  // 64-bit words per mask; 0 when there is no program
    std::vector<uint64_t> start, accept, any, star, any_star, dir_prefix, dir_suffix, skip;
    // A character or class found at many positions has a mask of them (at
    // most `words` such masks each, `words` words per mask); the positions
    // of the others are listed.
    std::vector<std::pair<uint32_t, uint32_t>> dense_literals;  // (character, mask), sorted
    std::vector<std::pair<uint32_t, uint32_t>> dense_classes;   // (class index, mask)
    std::vector<uint64_t> masks;
    std::vector<std::pair<uint32_t, uint32_t>> literals;  // (character, position), sorted
    std::vector<std::pair<uint32_t, uint32_t>> classes;   // (class index, position), sorted
    // Sorted code points where the set of accepting instructions may change.
    std::vector<uint32_t> boundaries;
    bool can_match_slash = false;
  };

  struct Parser;

  static void Lower(std::span<const Instr> flat, Program* out);
  void AddAlternative(const Program& prog, Alternatives* general);
  void BuildAutomaton(const Alternatives& programs);
  bool MatchStarSegments(const std::vector<std::string>& segments, std::string_view subject) const;
  bool MatchAutomaton(std::string_view subject) const;
  void ComputeStep(uint32_t c, uint64_t* step) const;
  bool ClassHas(uint32_t index, uint32_t cp) const;

  std::vector<Class> classes_;
  std::vector<std::string> literals_;                    // whole-text alternatives
  std::vector<std::vector<std::string>> star_segments_;  // text between stars, no "/"
  Automaton automaton_;
  bool valid_ = false;
  bool too_complex_ = false;
};

// A pattern that matches exactly `path` (relative, "/"-separated): each of
// the language's special characters is put in a class of its own.
std::string LiteralPattern(std::string_view path);

}  // namespace tarvel::scanner

#endif  // TARVEL_SCANNER_GLOB_H_
