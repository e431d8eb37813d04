// Runs one transfer of the exchange to its end within the request's time
// limits (deadline.hpp), judged from the facts libcurl reports rather than
// from when its callbacks run. Internal to the transport.
#pragma once

#include <curl/curl.h>

#include "http/transfer.hpp"

namespace pictitle::http {

// How the request reaches its endpoint.
struct Route {
  bool tls = false;       // an https endpoint or an https proxy
  bool tunnel = false;    // through a proxy's CONNECT
  bool proxyTls = false;  // to an https proxy
};

// Performs the transfer set up on `transfer.curl` and returns libcurl's
// result. When a limit runs out the transfer is stopped, transfer.timeout
// names it and the result is CURLE_OPERATION_TIMEDOUT; libcurl's own
// connect timeout, a backstop behind the limits, is named by the step it
// ended. Never waits longer than the limits allow.
[[nodiscard]] CURLcode performWithinLimits(Transfer& transfer,
                                           const Route& route);

}  // namespace pictitle::http
