/*
 * Server poll for one mapping runtime: whether a poll is due, one poll of the mapping list, how
 * its failures are sorted, and the offline backoff. listDue and pollMappingList share
 * listRequested_ and nextListAt_ under mu_. A failed list goes to handleListError, which picks
 * sign-in, client error or offline; the sign-in and offline paths call backoffListPoll to push
 * nextListAt_ out. A successful list calls clearOffline, which resets all of that before the
 * mapping is checked.
 */
#include "applog/applog.h"
#include "auth/session.h"
#include "remoteapi/errors.h"
#include "syncengine/runtime.h"
#include "syncengine/runtime_host.h"

namespace tarvel::syncengine {

// Due when poked, when no backoff time is set (at start or after a success), or once the clock
// reaches the backoff time; with >=, the exact moment counts.
bool mappingRuntime::listDue() const {
  const base::TimePoint t = now();
  std::lock_guard lock(mu_);
  return listRequested_ || !nextListAt_ || t >= *nextListAt_;
}

pollResult mappingRuntime::pollMappingList() {
  {
    std::lock_guard lock(mu_);
    // Cleared before the call, so a poke that arrives while ListMappings runs sets it again, and
    // the next poll stays due even if this one fails and backs off.
    listRequested_ = false;
  }
  base::Result<std::vector<remoteapi::Mapping>> list = host_->deps().API->ListMappings(ctx_);
  if (!list) return handleListError(list.error());

  clearOffline();
  host_->clearAuthRequired();

  // No mapping with this id on the server: the runtime stops in the error state.
  std::optional<remoteapi::Mapping> remote = findMapping(*list, id());
  if (!remote) {
    setState(kStateError, "mapping deleted on server");
    return pollResult::pollStop;
  }
  if (remote->Enabled) {
    // An enabled mapping whose target is flagged gone still stops the runtime.
    if (targetGone_.load()) {
      setState(kStateError, "remote destination unavailable");
      return pollResult::pollStop;
    }
    return pollResult::pollContinue;
  }
  // Disabled on the server: the local mapping is disabled too. If storing that fails, the failure
  // is only logged and disabledOnServer is skipped, but the runtime still stops in the disabled
  // state.
  if (base::Status st = host_->deps().Mappings->SetEnabled(id(), false); !st) {
    applog::Error("syncengine: mirror remote disable", {{"mapping", id()}, {"error", st.error()}});
  } else {
    host_->disabledOnServer();
  }
  setState(kStateDisabled, kDetailDisabledOnServer);
  return pollResult::pollStop;
}

pollResult mappingRuntime::handleListError(const base::Error& err) {
  if (ctx_.Done()) return pollResult::pollStop;
  const remoteapi::APIError* api = base::As<remoteapi::APIError>(err);
  // Sign-in is needed for a login-required error, any 401, or a device-revoked code with any
  // status. These back off as offline does but return pollSkip, so cycle does not scan.
  if (base::Is(err, auth::kErrLoginRequired) ||
      (api != nullptr && (api->Status == 401 || api->Code == remoteapi::kCodeDeviceRevoked))) {
    host_->setAuthRequired();
    backoffListPoll();
    setState(kStateAuthRequired, "sign-in required");
    return pollResult::pollSkip;
  }
  // A status below 500 that carries a real server code is shown as an error and leaves the backoff
  // untouched.
  if (api != nullptr && api->Status < 500) {
    if (api->Code == remoteapi::kCodeUnknown) {
      // Not the server's error format: something in between answered.
      enterOffline(err);
      return pollResult::pollOffline;
    }
    setState(kStateError, err.Message());
    return pollResult::pollSkip;
  }
  // Statuses of 500 and up, and any error that is not an APIError, are treated as offline.
  enterOffline(err);
  return pollResult::pollOffline;
}

void mappingRuntime::enterOffline(const base::Error& err) {
  offline_.store(true);
  backoffListPoll();
  const std::string reason = err.Message();
  {
    std::lock_guard lock(mu_);
    offlineReason_ = reason;
  }
  setState(kStateOffline, reason);
}

void mappingRuntime::backoffListPoll() {
  const base::TimePoint t = now();
  std::lock_guard lock(mu_);
  // Example: 0 becomes kFirstBackoff; each later failure doubles it, so 240 s becomes 480 s,
  // capped at kMaxBackoff (300 s in the tests).
  backoff_ = backoff_ == base::Duration::zero()
                 ? base::Duration(kFirstBackoff)
                 : std::min<base::Duration>(backoff_ * 2, kMaxBackoff);
  nextListAt_ = t + backoff_;
}

void mappingRuntime::clearOffline() {
  // exchange clears the flag and reports its old value in one step, so only the call that ends an
  // offline spell wakes the workers.
  const bool was_offline = offline_.exchange(false);
  {
    std::lock_guard lock(mu_);
    backoff_ = base::Duration::zero();
    nextListAt_.reset();
    offlineReason_.clear();
  }
  // Workers held back while offline sleep until told.
  if (was_offline) wakeAllWorkers();
}

// Linear search by ID; the first match is returned by value.
std::optional<remoteapi::Mapping> mappingRuntime::findMapping(
    const std::vector<remoteapi::Mapping>& list, int64_t id) {
  for (const remoteapi::Mapping& m : list) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

// Test accessors take mu_, as the code that writes these fields does.
base::Duration mappingRuntime::backoffForTest() const {
  std::lock_guard lock(mu_);
  return backoff_;
}

std::optional<base::TimePoint> mappingRuntime::nextListAtForTest() const {
  std::lock_guard lock(mu_);
  return nextListAt_;
}

}  // namespace tarvel::syncengine
