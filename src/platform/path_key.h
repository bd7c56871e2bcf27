#ifndef TARVEL_PLATFORM_PATH_KEY_H_
#define TARVEL_PLATFORM_PATH_KEY_H_

#include <string>
#include <string_view>

namespace tarvel::platform {

// The identity of a path as this platform's file systems compare names: two
// paths name one file (or folder) exactly when their keys are equal. It is
// the manifest key of a file's relative path, the path inside its
// idempotency key, and what source folders are compared by for overlap.
//
// Linux file names are byte strings: "Makefile" and "makefile", or an NFC
// and an NFD spelling of one name, are different files, so the key is the
// path as the file system stores it. A platform whose file systems fold case
// or Unicode form keys by that folding instead.
std::string PathKey(std::string_view path);

// A function that keys paths like PathKey; tests pass another to see how the
// engine behaves on a platform that folds names.
using PathKeyFunc = std::string (*)(std::string_view path);

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_PATH_KEY_H_
