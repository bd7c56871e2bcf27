#ifndef TARVEL_MAIN_UPDATE_RUN_H_
#define TARVEL_MAIN_UPDATE_RUN_H_

#include <memory>

#include "shell/desktop.h"
#include "updater/config.h"
#include "updater/manifest.h"

namespace tarvel::main {

// Update mode: the update window (or, without a desktop, lines on standard
// output) while the worker downloads, verifies and starts the installer, or
// on a failure starts this version again. Returns when it is over; the
// caller then exits with status 0. No database, tray or bound call exists
// in this mode.
void runUpdate(const updater::Config& config, const updater::Manifest& manifest,
               std::unique_ptr<shell::Desktop> desktop);

}  // namespace tarvel::main

#endif  // TARVEL_MAIN_UPDATE_RUN_H_
