#include "scanner/glob.h"

#include <algorithm>

#include "scanner/utf8.h"

namespace tarvel::scanner {

namespace {

// Total characters copied while expanding braces, across all steps; bounds
// the work for adversarial nesting even when every result stays small.
constexpr size_t kMaxExpansionWork = size_t{1} << 23;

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
  std::vector<uint32_t> cps;
  std::vector<Class>* classes;
  size_t max_chars = 0;  // total length allowed for all alternatives together
  size_t work = 0;
  bool over_limits = false;  // failed on a limit, not on a malformed pattern

  // Parses up to the end of the pattern, or inside braces up to the next
  // "," or "}" of this level. False for a malformed pattern.
  bool ParseSeq(size_t& i, int depth, bool in_braces, Seq* out) {
    while (i < cps.size()) {
      uint32_t c = cps[i];
      if (in_braces && (c == ',' || c == '}')) return true;
      Item item;
      if (c == '{') {
        if (depth >= kMaxBraceDepth) {
          over_limits = true;
          return false;
        }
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

  // Expands `seq` into its alternatives. False when over a limit.
  bool Expand(const Seq& seq, Alternatives* out) {
    Alternatives results;
    results.ends.push_back(0);  // one empty alternative
    for (size_t i = 0; i < seq.items.size();) {
      Alternatives options;
      if (!seq.items[i].is_group) {
        // A run of plain terms is a group with one alternative.
        for (; i < seq.items.size() && !seq.items[i].is_group; ++i) {
          options.data.push_back(seq.items[i].term);
        }
        options.ends.push_back(uint32_t(options.data.size()));
      } else {
        for (const Seq& alt : seq.items[i++].alternatives) {
          Alternatives sub;
          if (!Expand(alt, &sub)) return false;
          if (options.size() + sub.size() > kMaxAlternatives) {
            over_limits = true;
            return false;
          }
          for (size_t k = 0; k < sub.size(); ++k) options.Add(sub.At(k));
        }
      }
      if (!Cross(results, options, &results)) return false;
    }
    *out = std::move(results);
    return true;
  }

  // Every alternative of `a` followed by every alternative of `b`.
  bool Cross(const Alternatives& a, const Alternatives& b, Alternatives* out) {
    const size_t count = a.size() * b.size();
    const size_t chars = a.data.size() * b.size() + b.data.size() * a.size();
    work += chars;
    if (count > kMaxAlternatives || chars > max_chars || work > kMaxExpansionWork) {
      over_limits = true;
      return false;
    }
    Alternatives next;
    next.data.reserve(chars);
    next.ends.reserve(count);
    for (size_t i = 0; i < a.size(); ++i) {
      for (size_t k = 0; k < b.size(); ++k) {
        auto x = a.At(i), y = b.At(k);
        next.data.insert(next.data.end(), x.begin(), x.end());
        next.data.insert(next.data.end(), y.begin(), y.end());
        next.ends.push_back(uint32_t(next.data.size()));
      }
    }
    *out = std::move(next);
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
  // A pattern without braces always fits.
  parser.max_chars = parser.cps.size() + kMaxExpandedChars;
  size_t pos = 0;
  Parser::Seq seq;
  Alternatives expanded;
  if (!parser.ParseSeq(pos, 0, false, &seq) || !parser.Expand(seq, &expanded)) {
    too_complex_ = parser.over_limits;
    classes_.clear();
    return;
  }
  Alternatives general;
  Program prog;
  for (size_t k = 0; k < expanded.size(); ++k) {
    Lower(expanded.At(k), &prog);
    AddAlternative(prog, &general);
  }
  BuildAutomaton(general);
  valid_ = true;
}

// Turns one brace-free alternative into a program. Path elements that are
// exactly "**" become the directory operators; runs of them collapse, since
// "**/**" means no more than "**".
void Glob::Lower(std::span<const Instr> flat, Program* out) {
  // Each element as [begin, end) of `flat`, without the separators.
  std::vector<std::pair<size_t, size_t>> elements;
  auto is_globstar = [&](std::pair<size_t, size_t> e) {
    return e.second - e.first == 2 && flat[e.first].op == Op::kStar &&
           flat[e.first + 1].op == Op::kStar;
  };
  size_t begin = 0;
  for (size_t i = 0; i <= flat.size(); ++i) {
    if (i < flat.size() && !(flat[i].op == Op::kLit && flat[i].arg == '/')) continue;
    std::pair<size_t, size_t> e{begin, i};
    if (!(is_globstar(e) && !elements.empty() && is_globstar(elements.back()))) {
      elements.push_back(e);
    }
    begin = i + 1;
  }

  Program& prog = *out;
  prog.clear();
  const size_t last = elements.size() - 1;
  bool separator_consumed = false;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (is_globstar(elements[i])) {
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
    for (size_t k = elements[i].first; k < elements[i].second; ++k) {
      // Inside an element consecutive stars are one star.
      if (flat[k].op == Op::kStar && !prog.empty() && prog.back().op == Op::kStar) continue;
      prog.push_back(flat[k]);
    }
  }
}

void Glob::AddAlternative(const Program& prog, Alternatives* general) {
  bool only_literals = true, stars_and_plain_literals = true;
  for (const Instr& in : prog) {
    bool lit = in.op == Op::kLit;
    if (!lit) only_literals = false;
    if (!(in.op == Op::kStar || (lit && in.arg != '/' && in.arg < kInvalidByteBase))) {
      stars_and_plain_literals = false;
    }
  }
  if (only_literals) {
    std::string text;
    for (const Instr& in : prog) AppendChar(in.arg, &text);
    literals_.push_back(std::move(text));
  } else if (stars_and_plain_literals) {
    std::vector<std::string> segments(1);
    for (const Instr& in : prog) {
      if (in.op == Op::kStar) {
        segments.emplace_back();
      } else {
        AppendChar(in.arg, &segments.back());
      }
    }
    star_segments_.push_back(std::move(segments));
  } else {
    general->Add(prog);
  }
}

namespace {

// Moves every key of `entries` (sorted (key, position) pairs) that occurs at
// 64 or more positions into a mask of `words` words appended to `masks`:
// setting its bits one by one on every step would cost more than reading the
// mask. There can be at most `words` such keys.
void SplitDense(std::vector<std::pair<uint32_t, uint32_t>>* entries,
                std::vector<std::pair<uint32_t, uint32_t>>* dense, std::vector<uint64_t>* masks,
                size_t words) {
  std::vector<std::pair<uint32_t, uint32_t>> sparse;
  for (size_t k = 0; k < entries->size();) {
    const uint32_t key = (*entries)[k].first;
    size_t end = k;
    while (end < entries->size() && (*entries)[end].first == key) ++end;
    if (end - k >= 64) {
      dense->emplace_back(key, uint32_t(masks->size() / words));
      masks->resize(masks->size() + words, 0);
      uint64_t* mask = masks->data() + masks->size() - words;
      for (size_t j = k; j < end; ++j) {
        const uint32_t position = (*entries)[j].second;
        mask[position / 64] |= uint64_t{1} << (position % 64);
      }
    } else {
      sparse.insert(sparse.end(), entries->begin() + k, entries->begin() + end);
    }
    k = end;
  }
  *entries = std::move(sparse);
}

}  // namespace

void Glob::BuildAutomaton(const Alternatives& programs) {
  Automaton& a = automaton_;
  if (programs.size() == 0) return;
  const size_t positions = programs.data.size() + programs.size();
  a.words = (positions + 63) / 64;
  for (auto* mask :
       {&a.start, &a.accept, &a.any, &a.star, &a.any_star, &a.dir_prefix, &a.dir_suffix, &a.skip}) {
    mask->assign(a.words, 0);
  }
  auto set = [](std::vector<uint64_t>& mask, size_t i) { mask[i / 64] |= uint64_t{1} << (i % 64); };
  uint32_t offset = 0;
  for (size_t p = 0; p < programs.size(); ++p) {
    const std::span<const Instr> prog = programs.At(p);
    set(a.start, offset);
    set(a.accept, offset + prog.size());
    for (uint32_t k = 0; k < prog.size(); ++k) {
      const uint32_t i = offset + k;
      const Instr& in = prog[k];
      switch (in.op) {
        case Op::kLit:
          a.literals.emplace_back(in.arg, i);
          if (in.arg == '/') a.can_match_slash = true;
          break;
        case Op::kClass:
          a.classes.emplace_back(in.arg, i);
          break;
        case Op::kAny:
          set(a.any, i);
          break;
        case Op::kStar:
          set(a.star, i);
          set(a.skip, i);
          break;
        case Op::kAnyStar:
          set(a.any_star, i);
          set(a.skip, i);
          a.can_match_slash = true;
          break;
        case Op::kDirPrefix:
          set(a.dir_prefix, i);
          set(a.skip, i);
          a.can_match_slash = true;
          break;
        case Op::kDirSuffix:
          set(a.dir_suffix, i);
          set(a.skip, i);
          a.can_match_slash = true;
          break;
      }
    }
    offset += uint32_t(prog.size()) + 1;
  }
  std::sort(a.literals.begin(), a.literals.end());
  std::sort(a.classes.begin(), a.classes.end());

  // Interval boundaries: every literal is an interval of its own, and so is
  // "/"; class ranges start and end intervals.
  a.boundaries = {'/', '/' + 1};
  for (const auto& [c, position] : a.literals) {
    a.boundaries.push_back(c);
    a.boundaries.push_back(c + 1);
  }
  for (size_t k = 0; k < a.classes.size(); ++k) {
    if (k > 0 && a.classes[k].first == a.classes[k - 1].first) continue;
    for (const auto& [lo, hi] : classes_[a.classes[k].first].ranges) {
      a.boundaries.push_back(lo);
      a.boundaries.push_back(hi + 1);
    }
  }
  std::sort(a.boundaries.begin(), a.boundaries.end());
  a.boundaries.erase(std::unique(a.boundaries.begin(), a.boundaries.end()), a.boundaries.end());

  SplitDense(&a.literals, &a.dense_literals, &a.masks, a.words);
  SplitDense(&a.classes, &a.dense_classes, &a.masks, a.words);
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

// Step masks cached per match, at most this many words (2 MiB).
constexpr size_t kMaxCachedWords = size_t{1} << 18;

// Per-thread masks of the automaton, reused so that a match allocates nothing
// once they have grown.
struct Masks {
  std::vector<uint64_t> at, in, next_at, next_in, step;
  // The step mask of interval i is cached[slot[i] * words...] when
  // stamp[i] == generation.
  std::vector<uint32_t> stamp, slot;
  std::vector<uint64_t> cached;
  uint32_t generation = 0;

  void Prepare(size_t words, size_t intervals) {
    for (auto* v : {&at, &in, &next_at, &next_in, &step}) v->assign(words, 0);
    if (stamp.size() < intervals) {
      stamp.resize(intervals, 0);
      slot.resize(intervals, 0);
    }
    cached.clear();
    if (++generation == 0) {  // wrapped: forget every old stamp
      std::fill(stamp.begin(), stamp.end(), 0);
      generation = 1;
    }
  }
};

thread_local Masks tls_masks;

// Adds to word `w` of `at` every position reachable without input: past
// instructions that may match nothing, and out of a trailing directory
// operator. Such moves only go forward, so one pass over the words in order,
// passing `carry` from each word to the next, reaches the closure.
inline uint64_t CloseWord(uint64_t at, uint64_t in, uint64_t skip, uint64_t dir_suffix,
                          uint64_t* carry) {
  at |= *carry;
  for (;;) {
    uint64_t grown = at | (((at & skip) | (in & dir_suffix)) << 1);
    if (grown == at) break;
    at = grown;
  }
  *carry = ((at & skip) | (in & dir_suffix)) >> 63;
  return at;
}

}  // namespace

// Sets the positions whose single-character instruction accepts `c`.
void Glob::ComputeStep(uint32_t c, uint64_t* step) const {
  const Automaton& a = automaton_;
  const size_t words = a.words;
  auto dense =
      std::lower_bound(a.dense_literals.begin(), a.dense_literals.end(), std::make_pair(c, 0u));
  if (dense != a.dense_literals.end() && dense->first == c) {
    const uint64_t* mask = a.masks.data() + size_t(dense->second) * words;
    std::copy(mask, mask + words, step);
  } else {
    std::fill(step, step + words, 0);
  }
  auto lit = std::lower_bound(a.literals.begin(), a.literals.end(), std::make_pair(c, 0u));
  for (; lit != a.literals.end() && lit->first == c; ++lit) {
    step[lit->second / 64] |= uint64_t{1} << (lit->second % 64);
  }
  if (c == '/') return;  // classes never match a separator
  for (const auto& [cls, index] : a.dense_classes) {
    if (!ClassHas(cls, c)) continue;
    const uint64_t* mask = a.masks.data() + size_t(index) * words;
    for (size_t w = 0; w < words; ++w) step[w] |= mask[w];
  }
  bool has = false;
  for (size_t k = 0; k < a.classes.size(); ++k) {
    const auto& [cls, position] = a.classes[k];
    if (k == 0 || cls != a.classes[k - 1].first) has = ClassHas(cls, c);
    if (has) step[position / 64] |= uint64_t{1} << (position % 64);
  }
}

bool Glob::MatchAutomaton(std::string_view subject) const {
  const Automaton& a = automaton_;
  const size_t words = a.words;
  Masks& m = tls_masks;
  m.Prepare(words, a.boundaries.size() + 1);
  uint64_t* at = m.at.data();
  uint64_t* in = m.in.data();
  uint64_t* next_at = m.next_at.data();
  uint64_t* next_in = m.next_in.data();
  const uint64_t* any = a.any.data();
  const uint64_t* star = a.star.data();
  const uint64_t* any_star = a.any_star.data();
  const uint64_t* dir_prefix = a.dir_prefix.data();
  const uint64_t* dir_suffix = a.dir_suffix.data();
  const uint64_t* skip = a.skip.data();

  uint64_t carry = 0;
  for (size_t w = 0; w < words; ++w) {
    at[w] = CloseWord(a.start[w], 0, skip[w], dir_suffix[w], &carry);
  }

  const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
  const size_t n = subject.size();
  for (size_t pos = 0; pos < n;) {
    uint32_t c;
    pos += DecodeChar(p + pos, n - pos, &c);
    const bool slash = c == '/';

    // Characters between the same two boundaries are accepted by the same
    // instructions, so each interval's step mask is computed once.
    const uint32_t interval = uint32_t(
        std::upper_bound(a.boundaries.begin(), a.boundaries.end(), c) - a.boundaries.begin());
    const uint64_t* step;
    if (m.stamp[interval] == m.generation) {
      step = m.cached.data() + size_t(m.slot[interval]) * words;
    } else if (m.cached.size() + words <= kMaxCachedWords) {
      m.stamp[interval] = m.generation;
      m.slot[interval] = uint32_t(m.cached.size() / words);
      m.cached.resize(m.cached.size() + words);
      uint64_t* fresh = m.cached.data() + m.cached.size() - words;
      ComputeStep(c, fresh);
      step = fresh;
    } else {
      ComputeStep(c, m.step.data());
      step = m.step.data();
    }

    uint64_t move_carry = 0, close_carry = 0, alive = 0;
    for (size_t w = 0; w < words; ++w) {
      const uint64_t at_w = at[w], in_w = in[w];
      uint64_t moved = at_w & (slash ? step[w] : step[w] | any[w]);
      if (slash) moved |= (at_w | in_w) & dir_prefix[w];  // the "/" ending "**/"
      const uint64_t stay = at_w & (slash ? any_star[w] : star[w] | any_star[w]);
      uint64_t new_in = (at_w & dir_prefix[w]) | (in_w & (dir_prefix[w] | dir_suffix[w]));
      if (slash) new_in |= at_w & dir_suffix[w];
      uint64_t new_at = (moved << 1) | move_carry | stay;
      move_carry = moved >> 63;
      new_at = CloseWord(new_at, new_in, skip[w], dir_suffix[w], &close_carry);
      next_at[w] = new_at;
      next_in[w] = new_in;
      alive |= new_at | new_in;
    }
    std::swap(at, next_at);
    std::swap(in, next_in);
    if (alive == 0) return false;
  }
  for (size_t w = 0; w < words; ++w) {
    if ((at[w] & a.accept[w]) != 0) return true;
  }
  return false;
}

// Leftmost placement of each middle piece is optimal when every gap is the
// same "*"; the subject may not contain "/" at all.
bool Glob::MatchStarSegments(const std::vector<std::string>& segments,
                             std::string_view subject) const {
  const std::string& head = segments.front();
  const std::string& tail = segments.back();
  if (subject.size() < head.size() + tail.size() || !subject.starts_with(head) ||
      !subject.ends_with(tail)) {
    return false;
  }
  std::string_view middle = subject.substr(head.size(), subject.size() - head.size() - tail.size());
  for (size_t k = 1; k + 1 < segments.size(); ++k) {
    size_t at = middle.find(segments[k]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + segments[k].size());
  }
  return true;
}

bool Glob::Match(std::string_view subject) const {
  for (const std::string& text : literals_) {
    if (subject == text) return true;
  }
  const bool has_slash = subject.find('/') != std::string_view::npos;
  if (!has_slash) {
    for (const auto& segments : star_segments_) {
      if (MatchStarSegments(segments, subject)) return true;
    }
  }
  if (automaton_.words == 0 || (has_slash && !automaton_.can_match_slash)) return false;
  return MatchAutomaton(subject);
}

std::string LiteralPattern(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    switch (c) {
      case '*':
      case '?':
      case '[':
      case ']':
      case '{':
      case '}':
      case ',':
        // "[]]" holds "]": a "]" right after the opening is a member.
        out += '[';
        out += c;
        out += ']';
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tarvel::scanner
