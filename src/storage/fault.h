#ifndef TARVEL_STORAGE_FAULT_H_
#define TARVEL_STORAGE_FAULT_H_

#include <optional>
#include <string>

#include "base/error.h"

namespace tarvel::storage {

// The short text of a fault of the database itself (full, locked past its
// wait, read-only, failing I/O, damaged): SQLite's own words for the result
// code, "database or disk is full", never a path or a statement. Such a
// fault lies outside the agent and may pass by itself, so callers show it
// and try again rather than give up. nullopt for every other error,
// including a statement the database refused (a constraint, say).
std::optional<std::string> LocalFault(const base::Error& err);

}  // namespace tarvel::storage

#endif  // TARVEL_STORAGE_FAULT_H_
