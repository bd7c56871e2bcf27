// Compiles the bytes before the first NUL as an exclusion pattern and matches
// it against the rest (as a base name and as a relative path). Looks for
// crashes and for inputs that make compiling or matching slow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scanner/glob.h"
#include "scanner/matcher.h"
#include "scanner/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string_view pattern = input.substr(0, cut);
  std::string_view subject = cut == std::string_view::npos ? input : input.substr(cut + 1);

  std::string norm_subject = tarvel::scanner::Normalize(subject);
  size_t slash = norm_subject.rfind('/');
  std::string_view base = slash == std::string::npos
                              ? std::string_view(norm_subject)
                              : std::string_view(norm_subject).substr(slash + 1);

  tarvel::scanner::matcher m = tarvel::scanner::newMatcher({std::string(pattern)});
  bool any = m.MatchesNormalized(base, norm_subject);
  // A pattern that failed to compile must match nothing.
  tarvel::scanner::Glob g(tarvel::scanner::Normalize(pattern));
  if (!g.valid() && any) __builtin_trap();
  return 0;
}
