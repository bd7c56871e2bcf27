#ifndef TARVEL_TESTS_E2E_WM_CLOSE_H_
#define TARVEL_TESTS_E2E_WM_CLOSE_H_

#include <string>

namespace tarvel::e2e {

// Asks `window` on `display` to close, as a window manager does for the
// title bar's close button: a WM_PROTOCOLS client message carrying
// WM_DELETE_WINDOW. Whether the message was sent.
bool RequestClose(const std::string& display, unsigned long window);

}  // namespace tarvel::e2e

#endif  // TARVEL_TESTS_E2E_WM_CLOSE_H_
