/*
 * Wraps base::LoopbackServer for a handler that needs only the request: the context each request
 * comes with is dropped, and every answer carries the Referrer-Policy header.
 */
#include "services/loopback_listener.h"

namespace tarvel::services {

base::Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Start(Handler handler,
                                                                        Limits limits) {
  TARVEL_ASSIGN_OR_RETURN(std::unique_ptr<base::LoopbackServer> server,
                          base::LoopbackServer::Start({
                              .handler = [handler = std::move(handler)](
                                             const base::ServerRequest& request,
                                             const base::Context&) { return handler(request); },
                              .default_headers = {{"Referrer-Policy", "no-referrer"}},
                              .limits = limits,
                          }));
  // The constructor is private, so the object is built with new here rather than with
  // std::make_unique.
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(server)));
}

}  // namespace tarvel::services
