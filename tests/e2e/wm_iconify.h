#ifndef TARVEL_TESTS_E2E_WM_ICONIFY_H_
#define TARVEL_TESTS_E2E_WM_ICONIFY_H_

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tarvel::e2e {

// The part of a window manager that minimises windows, on a display that has
// none: a window that asks to be iconified (ICCCM WM_CHANGE_STATE with
// IconicState, which is what a toolkit sends for "minimise") is unmapped and
// marked Iconic in its WM_STATE; when its client maps it again it is marked
// Normal. Other windows are left alone.
class IconifyingWindowManager {
 public:
  explicit IconifyingWindowManager(const std::string& display);
  ~IconifyingWindowManager();
  IconifyingWindowManager(const IconifyingWindowManager&) = delete;
  IconifyingWindowManager& operator=(const IconifyingWindowManager&) = delete;

  bool started() const { return started_; }
  // How many iconify requests `window` has made.
  int IconifyRequests(unsigned long window);

 private:
  void Run(void* display);

  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::multiset<unsigned long> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tarvel::e2e

#endif  // TARVEL_TESTS_E2E_WM_ICONIFY_H_
