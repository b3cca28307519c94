// retrying_client.h
//
// RetryingClient: an HTTP client that retries a request which could not connect, or was
// answered 429, 500, 502, 503 or 504, up to `attempts` more times, waiting
// backoff_factor * 2^(n-1) seconds before the n-th retry. When the retries are used up the last
// answer goes to the caller (no error for the status); the last connection error is rethrown.
// A wait that reports a stop ends the retries at once, with the last answer or error.
// Thread safety: as the wrapped client. Failure: as the wrapped client.
#pragma once

#include <functional>
#include <memory>

#include "base/http.h"

namespace quillmetry {

struct RetryPolicy {
  int attempts = 3;
  double backoff_factor = 1.0;
};

class RetryingClient final : public base::http::Client {
 public:
  // `wait(seconds)` sleeps and returns true when the sleep was cut short by a stop.
  using Wait = std::function<bool(double seconds)>;
  RetryingClient(std::shared_ptr<base::http::Client> inner, RetryPolicy policy, Wait wait);

  base::http::Response send(const base::http::Request& request) override;

  static bool is_retried_status(int status);

 private:
  std::shared_ptr<base::http::Client> inner_;
  RetryPolicy policy_;
  Wait wait_;
};

}  // namespace quillmetry
