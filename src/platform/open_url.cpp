/*
 * Opens a URL by building a command from the BROWSER variable, or xdg-open when it is empty, and
 * starting it with StartDetached.
 */
#include "platform/open_url.h"

#include <stdlib.h>

#include "platform/detached.h"

namespace tarvel::platform {
namespace {

// Splits on whitespace only; quotes and backslashes get no special meaning.
std::vector<std::string> SplitWords(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string> words;
  size_t at = text.find_first_not_of(kSpace);
  while (at != std::string_view::npos) {
    size_t end = text.find_first_of(kSpace, at);
    words.emplace_back(text.substr(at, end - at));
    at = text.find_first_not_of(kSpace, end);
  }
  return words;
}

}  // namespace

std::vector<std::string> BrowserCommand(std::string_view url, std::string_view browser) {
  std::vector<std::string> argv = SplitWords(browser);
  if (argv.empty()) return {"xdg-open", std::string(url)};
  bool placed = false;
  for (std::string& word : argv) {
    std::string filled;
    size_t from = 0;
    // Every "%s" in every word is replaced: with BROWSER "b --u=%s" and url "x", the command is
    // {"b", "--u=x"}. Without any "%s", the URL is appended as a last argument.
    for (size_t at = word.find("%s"); at != std::string::npos; at = word.find("%s", from)) {
      filled.append(word, from, at - from).append(url);
      from = at + 2;
      placed = true;
    }
    word = filled.append(word, from);
  }
  if (!placed) argv.emplace_back(url);
  return argv;
}

base::Status OpenURL(std::string_view url) {
  const char* browser = getenv("BROWSER");
  return StartDetached(BrowserCommand(url, browser != nullptr ? browser : ""));
}

}  // namespace tarvel::platform
