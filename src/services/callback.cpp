/*
 * Carries the browser's sign-in redirect from the loopback listener's request threads to the
 * sign-in worker. The handler built by NewCallbackHandler checks the path and state, turns the
 * query into a code or an error, offers it to the shared callbackQueue and answers with a page
 * from writePage. On the worker's side, Receive waits on the queue's condition variable until a
 * result is there or its context ends.
 */
#include "services/callback.h"

#include <fmt/format.h>

#include "base/html.h"

namespace tarvel::services {

bool callbackQueue::Offer(CallbackResult result) {
  {
    std::lock_guard lock(mu_);
    // The first offered result stays until it is received; later ones are dropped and the caller
    // learns so from the false return.
    if (slot_) return false;
    slot_ = std::move(result);
  }
  // The lock is released before notifying, so a woken receiver can take mu_ at once.
  cv_.notify_all();
  return true;
}

base::Result<CallbackResult> callbackQueue::Receive(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // A result already waiting satisfies the predicate, so it is taken even when ctx has ended; only
  // an empty slot ends in ctx's error.
  if (!ctx.Wait(cv_, lock, [this] { return slot_.has_value(); })) {
    TARVEL_RETURN_IF_ERROR(ctx.Err());
  }
  CallbackResult result = std::move(*slot_);
  slot_.reset();
  return result;
}

CallbackHandler NewCallbackHandler(std::string expected_state,
                                   std::shared_ptr<callbackQueue> queue) {
  return [expected_state = std::move(expected_state),
          queue = std::move(queue)](const base::ServerRequest& req) {
    // Other paths get a plain-text 404 and never touch the queue.
    if (req.path != kCallbackPath) {
      base::ServerResponse missing{.status = 404, .body = "404 page not found\n"};
      missing.SetHeader("Content-Type", "text/plain; charset=utf-8");
      return missing;
    }
    // QueryValue gives the first value, or "" when there is none.
    if (req.QueryValue("state") != expected_state) {
      // A mismatched state delivers nothing, so a stray request cannot end the sign-in in
      // progress.
      return writePage(400, "Unexpected sign-in response",
                       "This response did not come from the sign-in that is in progress.");
    }
    if (std::string error = req.QueryValue("error"); !error.empty()) {
      std::string description = req.QueryValue("error_description");
      // When the server gives no description, the error code itself is shown to the user and used
      // in the error text.
      if (description.empty()) description = error;
      base::ServerResponse page = writePage(200, "Sign-in cancelled", description);
      // Offer's result is ignored: a later answer still gets its page even though the queue keeps
      // the first one.
      queue->Offer(base::Fail(authorizationError(error, description)));
      return page;
    }
    if (std::string code = req.QueryValue("code"); !code.empty()) {
      queue->Offer(std::move(code));
      return writePage(200, "Signed in", "You can close this tab and return to the sync agent.");
    }
    queue->Offer(base::Fail("authorization response carried no code"));
    return writePage(400, "Sign-in failed", "The server did not return an authorization code.");
  };
}

base::Error authorizationError(std::string_view code, std::string_view description) {
  // For access_denied the description is not used; the message shows only the code.
  if (code == "access_denied") {
    return base::Error(fmt::format("consent was denied in the browser ({})", code));
  }
  return base::Error(fmt::format("the server refused authorization: {} ({})", description, code));
}

base::ServerResponse writePage(int status, std::string_view title, std::string_view message) {
  // The title is escaped once and appears twice, as {0}, in both the title element and the
  // heading.
  std::string t = base::HTMLEscape(title);
  base::ServerResponse page{
      .status = status,
      .body = fmt::format(
          "<!doctype html><meta charset=\"utf-8\"><title>{0}</title>"
          "<body style=\"font:16px system-ui;margin:4rem auto;max-width:32rem;"
          "text-align:center\"><h1 style=\"font-size:1.25rem\">{0}</h1><p>{1}</p></body>",
          t, base::HTMLEscape(message))};
  page.SetHeader("Content-Type", "text/html; charset=utf-8");
  return page;
}

}  // namespace tarvel::services
