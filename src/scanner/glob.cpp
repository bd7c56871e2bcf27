#include "scanner/glob.h"

#include <cstring>

#include "scanner/utf8.h"

namespace tarvel::scanner {

namespace {

// Total characters copied while expanding braces, across all steps; bounds
// the work for adversarial nesting even when every result stays small.
constexpr size_t kMaxExpansionWork = size_t{1} << 22;

}  // namespace

// Parses a decoded pattern into sequences of terms and alternatives, then
// expands the alternatives into flat instruction lists (kLit, kAny, kClass,
// kStar only; "/" is a kLit).
struct Glob::Parser {
  struct Seq;
  struct Item {
    bool is_group = false;
    Instr term{Op::kLit, 0};
    std::vector<Seq> alternatives;
  };
  struct Seq {
    std::vector<Item> items;
  };
  using Flat = std::vector<Instr>;

  std::vector<uint32_t> cps;
  std::vector<Class>* classes;
  size_t work = 0;

  // Parses up to the end of the pattern, or inside braces up to the next
  // "," or "}" of this level. False for a malformed pattern.
  bool ParseSeq(size_t& i, int depth, bool in_braces, Seq* out) {
    while (i < cps.size()) {
      uint32_t c = cps[i];
      if (in_braces && (c == ',' || c == '}')) return true;
      Item item;
      if (c == '{') {
        if (depth >= kMaxBraceDepth) return false;
        ++i;
        item.is_group = true;
        for (;;) {
          Seq alt;
          if (!ParseSeq(i, depth + 1, true, &alt)) return false;
          if (i >= cps.size()) return false;  // unclosed brace
          item.alternatives.push_back(std::move(alt));
          if (cps[i++] == '}') break;
        }
      } else if (c == '[') {
        if (!ParseClass(i, &item.term)) return false;
      } else if (c == '*') {
        item.term = {Op::kStar, 0};
        ++i;
      } else if (c == '?') {
        item.term = {Op::kAny, 0};
        ++i;
      } else {
        item.term = {Op::kLit, c};
        ++i;
      }
      out->items.push_back(std::move(item));
    }
    return true;
  }

  // `i` is at "["; on success it is just past the closing "]".
  bool ParseClass(size_t& i, Instr* out) {
    Class cls;
    size_t j = i + 1;
    if (j < cps.size() && (cps[j] == '^' || cps[j] == '!')) {
      cls.negated = true;
      ++j;
    }
    bool first = true;
    for (;;) {
      if (j >= cps.size()) return false;  // unclosed class
      uint32_t lo = cps[j];
      if (lo == ']' && !first) break;
      first = false;
      uint32_t hi = lo;
      if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
        hi = cps[j + 2];
        j += 3;
      } else {
        j += 1;
      }
      cls.ranges.emplace_back(lo, hi);
    }
    i = j + 1;
    classes->push_back(std::move(cls));
    *out = {Op::kClass, uint32_t(classes->size() - 1)};
    return true;
  }

  // Expands `seq` into its flat alternatives. False when over a limit.
  bool Expand(const Seq& seq, std::vector<Flat>* out, size_t* out_chars) {
    std::vector<Flat> results(1);
    size_t chars = 0;  // total length of `results`
    for (const Item& item : seq.items) {
      if (!item.is_group) {
        chars += results.size();
        work += results.size();
        if (chars > kMaxExpandedChars || work > kMaxExpansionWork) return false;
        for (Flat& r : results) r.push_back(item.term);
        continue;
      }
      std::vector<Flat> options;
      size_t option_chars = 0;
      for (const Seq& alt : item.alternatives) {
        std::vector<Flat> sub;
        size_t sub_chars = 0;
        if (!Expand(alt, &sub, &sub_chars)) return false;
        if (options.size() + sub.size() > kMaxAlternatives) return false;
        option_chars += sub_chars;
        for (Flat& f : sub) options.push_back(std::move(f));
      }
      size_t count = results.size() * options.size();
      if (count > kMaxAlternatives) return false;
      size_t next_chars = chars * options.size() + option_chars * results.size();
      work += next_chars;
      if (next_chars > kMaxExpandedChars || work > kMaxExpansionWork) return false;
      std::vector<Flat> next;
      next.reserve(count);
      for (const Flat& r : results) {
        for (const Flat& o : options) {
          Flat f = r;
          f.insert(f.end(), o.begin(), o.end());
          next.push_back(std::move(f));
        }
      }
      results = std::move(next);
      chars = next_chars;
    }
    *out = std::move(results);
    *out_chars = chars;
    return true;
  }
};

Glob::Glob(std::string_view pattern) {
  Parser parser;
  parser.classes = &classes_;
  const auto* p = reinterpret_cast<const unsigned char*>(pattern.data());
  for (size_t i = 0; i < pattern.size();) {
    uint32_t cp;
    i += DecodeChar(p + i, pattern.size() - i, &cp);
    parser.cps.push_back(cp);
  }
  size_t pos = 0;
  Parser::Seq seq;
  std::vector<Parser::Flat> flats;
  size_t expanded_chars = 0;
  if (!parser.ParseSeq(pos, 0, false, &seq) || !parser.Expand(seq, &flats, &expanded_chars)) {
    classes_.clear();
    return;
  }
  for (const Parser::Flat& flat : flats) alternatives_.push_back(Build(flat));
  valid_ = true;
}

// Turns one brace-free alternative into its matcher. Path elements that are
// exactly "**" become the directory operators; runs of them collapse, since
// "**/**" means no more than "**".
Glob::Alternative Glob::Build(const std::vector<Instr>& flat) {
  std::vector<std::vector<Instr>> elements(1);
  for (const Instr& in : flat) {
    if (in.op == Op::kLit && in.arg == '/') {
      elements.emplace_back();
    } else {
      elements.back().push_back(in);
    }
  }
  auto is_globstar = [](const std::vector<Instr>& e) {
    return e.size() == 2 && e[0].op == Op::kStar && e[1].op == Op::kStar;
  };
  std::vector<std::vector<Instr>> collapsed;
  for (auto& e : elements) {
    if (!collapsed.empty() && is_globstar(e) && is_globstar(collapsed.back())) continue;
    collapsed.push_back(std::move(e));
  }

  Alternative alt;
  std::vector<Instr>& prog = alt.program;
  size_t last = collapsed.size() - 1;
  bool separator_consumed = false;
  for (size_t i = 0; i < collapsed.size(); ++i) {
    const auto& e = collapsed[i];
    if (is_globstar(e)) {
      if (last == 0) {
        prog.push_back({Op::kAnyStar, 0});
      } else if (i == last) {
        prog.push_back({Op::kDirSuffix, 0});  // takes the "/" before it
      } else {
        if (i > 0) prog.push_back({Op::kLit, '/'});
        prog.push_back({Op::kDirPrefix, 0});  // takes the "/" after it
        separator_consumed = true;
      }
      continue;
    }
    if (i > 0 && !separator_consumed) prog.push_back({Op::kLit, '/'});
    separator_consumed = false;
    for (const Instr& in : e) {
      // Inside an element consecutive stars are one star.
      if (in.op == Op::kStar && !prog.empty() && prog.back().op == Op::kStar) continue;
      prog.push_back(in);
    }
  }

  bool only_literals = true, stars_and_plain_literals = true;
  for (const Instr& in : prog) {
    bool lit = in.op == Op::kLit;
    if (!lit) only_literals = false;
    if (!(in.op == Op::kStar || (lit && in.arg != '/' && in.arg < kInvalidByteBase))) {
      stars_and_plain_literals = false;
    }
    if ((lit && in.arg == '/') || in.op == Op::kAnyStar || in.op == Op::kDirPrefix ||
        in.op == Op::kDirSuffix) {
      alt.can_match_slash = true;
    }
  }
  if (only_literals) {
    alt.kind = Kind::kLiteral;
    for (const Instr& in : prog) AppendChar(in.arg, &alt.literal);
    prog.clear();
  } else if (stars_and_plain_literals) {
    alt.kind = Kind::kStarSegments;
    alt.segments.emplace_back();
    for (const Instr& in : prog) {
      if (in.op == Op::kStar) {
        alt.segments.emplace_back();
      } else {
        AppendChar(in.arg, &alt.segments.back());
      }
    }
    prog.clear();
  }
  return alt;
}

bool Glob::ClassHas(uint32_t index, uint32_t cp) const {
  const Class& cls = classes_[index];
  bool in = false;
  for (const auto& [lo, hi] : cls.ranges) {
    if (cp >= lo && cp <= hi) {
      in = true;
      break;
    }
  }
  return in != cls.negated;
}

namespace {

// Per-thread state sets of the automaton, reused across matches so that a
// match allocates nothing once the buffers have grown.
struct StateSets {
  std::vector<uint32_t> stamp;  // stamp[s] == generation: s is in the set being built
  std::vector<uint32_t> current, next;
  uint32_t generation = 0;

  void Prepare(size_t states) {
    if (stamp.size() < states) stamp.resize(states, 0);
    current.clear();
    next.clear();
  }
  void NewGeneration() {
    if (++generation == 0) {  // wrapped: forget every old stamp
      std::fill(stamp.begin(), stamp.end(), 0);
      generation = 1;
    }
  }
};

thread_local StateSets tls_sets;

}  // namespace

// States: 2*i is "before instruction i", 2*i+1 is "inside the repeated part
// of the directory operator i"; 2*m (m = program size) accepts.
bool Glob::MatchAutomaton(const Alternative& alt, std::string_view subject) const {
  const std::vector<Instr>& prog = alt.program;
  const uint32_t m = uint32_t(prog.size());
  StateSets& sets = tls_sets;
  sets.Prepare(2 * size_t(m) + 2);

  // Adds a state and everything reachable from it without input.
  auto add = [&](std::vector<uint32_t>& set, uint32_t s) {
    for (;;) {
      if (sets.stamp[s] == sets.generation) return;
      sets.stamp[s] = sets.generation;
      set.push_back(s);
      uint32_t i = s >> 1;
      if (i == m) return;
      Op op = prog[i].op;
      bool inside = (s & 1) != 0;
      bool skippable = inside ? op == Op::kDirSuffix
                              : (op == Op::kStar || op == Op::kAnyStar || op == Op::kDirPrefix ||
                                 op == Op::kDirSuffix);
      if (!skippable) return;
      s = 2 * (i + 1);
    }
  };

  sets.NewGeneration();
  add(sets.current, 0);
  const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
  const size_t n = subject.size();
  for (size_t pos = 0; pos < n;) {
    uint32_t c;
    pos += DecodeChar(p + pos, n - pos, &c);
    sets.NewGeneration();
    sets.next.clear();
    for (uint32_t s : sets.current) {
      uint32_t i = s >> 1;
      if (i == m) continue;
      const Instr& in = prog[i];
      uint32_t after = 2 * (i + 1);
      if ((s & 1) != 0) {  // inside a directory operator: any character repeats
        add(sets.next, s);
        if (in.op == Op::kDirPrefix && c == '/') add(sets.next, after);
        continue;
      }
      switch (in.op) {
        case Op::kLit:
          if (c == in.arg) add(sets.next, after);
          break;
        case Op::kAny:
          if (c != '/') add(sets.next, after);
          break;
        case Op::kClass:
          if (c != '/' && ClassHas(in.arg, c)) add(sets.next, after);
          break;
        case Op::kStar:
          if (c != '/') add(sets.next, s);
          break;
        case Op::kAnyStar:
          add(sets.next, s);
          break;
        case Op::kDirPrefix:
          add(sets.next, s | 1);
          if (c == '/') add(sets.next, after);
          break;
        case Op::kDirSuffix:
          if (c == '/') add(sets.next, s | 1);
          break;
      }
    }
    std::swap(sets.current, sets.next);
    if (sets.current.empty()) return false;
  }
  for (uint32_t s : sets.current) {
    if (s == 2 * m) return true;
  }
  return false;
}

bool Glob::Match(std::string_view subject) const {
  const bool has_slash = subject.find('/') != std::string_view::npos;
  for (const Alternative& alt : alternatives_) {
    switch (alt.kind) {
      case Kind::kLiteral:
        if (subject == alt.literal) return true;
        break;
      case Kind::kStarSegments: {
        if (has_slash) break;
        const std::string& head = alt.segments.front();
        const std::string& tail = alt.segments.back();
        if (subject.size() < head.size() + tail.size() || !subject.starts_with(head) ||
            !subject.ends_with(tail)) {
          break;
        }
        // Leftmost placement of each middle literal is optimal when every
        // gap is the same "*".
        std::string_view middle =
            subject.substr(head.size(), subject.size() - head.size() - tail.size());
        bool ok = true;
        for (size_t k = 1; k + 1 < alt.segments.size(); ++k) {
          size_t at = middle.find(alt.segments[k]);
          if (at == std::string_view::npos) {
            ok = false;
            break;
          }
          middle.remove_prefix(at + alt.segments[k].size());
        }
        if (ok) return true;
        break;
      }
      case Kind::kGeneral:
        if (has_slash && !alt.can_match_slash) break;
        if (MatchAutomaton(alt, subject)) return true;
        break;
    }
  }
  return false;
}

}  // namespace tarvel::scanner
