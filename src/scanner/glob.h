#ifndef TARVEL_SCANNER_GLOB_H_
#define TARVEL_SCANNER_GLOB_H_

#include <cstdint>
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
// whole element is decided on the expanded text. Each alternative runs as a
// position-set automaton (no backtracking), so matching costs at most
// O(subject length x pattern length) per alternative; plain literals and
// star-separated literals take a byte-level fast path.
class Glob {
 public:
  // Expansion limits: a pattern beyond them is treated like a malformed one.
  static constexpr size_t kMaxAlternatives = 1024;
  static constexpr size_t kMaxExpandedChars = 32768;
  static constexpr int kMaxBraceDepth = 64;

  // `pattern` must already be normalised. A malformed pattern (an unclosed
  // class or brace) compiles to one that matches nothing.
  explicit Glob(std::string_view pattern);

  // Whether the whole of `subject` (already normalised) matches.
  bool Match(std::string_view subject) const;

  // False when the pattern was malformed or over the limits.
  bool valid() const { return valid_; }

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
  struct Class {
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  enum class Kind : uint8_t {
    kLiteral,       // exact text
    kStarSegments,  // literals joined by "*", never matching "/"
    kGeneral,       // the automaton
  };
  struct Alternative {
    Kind kind = Kind::kGeneral;
    std::string literal;                // kLiteral
    std::vector<std::string> segments;  // kStarSegments: text between stars
    std::vector<Instr> program;         // kGeneral
    bool can_match_slash = false;       // kGeneral
  };

  struct Parser;

  static Alternative Build(const std::vector<Instr>& flat);
  bool MatchAutomaton(const Alternative& alt, std::string_view subject) const;
  bool ClassHas(uint32_t index, uint32_t cp) const;

  std::vector<Class> classes_;
  std::vector<Alternative> alternatives_;
  bool valid_ = false;
};

}  // namespace tarvel::scanner

#endif  // TARVEL_SCANNER_GLOB_H_
