#include "services/callback.h"

#include <fmt/format.h>

#include "base/html.h"

namespace tarvel::services {

bool callbackQueue::Offer(CallbackResult result) {
  {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = std::move(result);
  }
  cv_.notify_all();
  return true;
}

base::Result<CallbackResult> callbackQueue::Receive(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [this] { return slot_.has_value(); })) {
    TARVEL_RETURN_IF_ERROR(ctx.Err());
  }
  CallbackResult result = std::move(*slot_);
  slot_.reset();
  return result;
}

CallbackHandler NewCallbackHandler(std::string expected_state,
                                   std::shared_ptr<callbackQueue> queue) {
  return [expected_state = std::move(expected_state), queue = std::move(queue)](
             const httplib::Request& req, httplib::Response& res) {
    if (req.path != kCallbackPath) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    // get_param_value gives the first value, or "" when there is none.
    if (req.get_param_value("state") != expected_state) {
      writePage(res, 400, "Unexpected sign-in response",
                "This response did not come from the sign-in that is in progress.");
      return;
    }
    if (std::string error = req.get_param_value("error"); !error.empty()) {
      std::string description = req.get_param_value("error_description");
      if (description.empty()) description = error;
      writePage(res, 200, "Sign-in cancelled", description);
      queue->Offer(base::Fail(authorizationError(error, description)));
      return;
    }
    if (std::string code = req.get_param_value("code"); !code.empty()) {
      writePage(res, 200, "Signed in", "You can close this tab and return to the sync agent.");
      queue->Offer(std::move(code));
      return;
    }
    writePage(res, 400, "Sign-in failed", "The server did not return an authorization code.");
    queue->Offer(base::Fail("authorization response carried no code"));
  };
}

base::Error authorizationError(std::string_view code, std::string_view description) {
  if (code == "access_denied") {
    return base::Error(fmt::format("consent was denied in the browser ({})", code));
  }
  return base::Error(fmt::format("the server refused authorization: {} ({})", description, code));
}

void writePage(httplib::Response& res, int status, std::string_view title,
               std::string_view message) {
  std::string t = base::HTMLEscape(title);
  res.status = status;
  res.set_content(
      fmt::format("<!doctype html><meta charset=\"utf-8\"><title>{0}</title>"
                  "<body style=\"font:16px system-ui;margin:4rem auto;max-width:32rem;"
                  "text-align:center\"><h1 style=\"font-size:1.25rem\">{0}</h1><p>{1}</p></body>",
                  t, base::HTMLEscape(message)),
      "text/html; charset=utf-8");
}

}  // namespace tarvel::services
