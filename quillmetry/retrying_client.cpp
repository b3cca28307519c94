/*
 * Wraps another HTTP client and repeats a request that could not connect or was answered 429, 500,
 * 502, 503 or 504, sending it at most attempts + 1 times. With backoff_factor 1 and 3 attempts the
 * waits are 1, 2 and 4 seconds.
 */
#include "quillmetry/retrying_client.h"

#include <cmath>
#include <exception>
#include <optional>

namespace quillmetry {

RetryingClient::RetryingClient(std::shared_ptr<base::http::Client> inner, RetryPolicy policy,
                               Wait wait)
    : inner_(std::move(inner)), policy_(policy), wait_(std::move(wait)) {}

bool RetryingClient::is_retried_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

base::http::Response RetryingClient::send(const base::http::Request& request) {
  for (int retry = 0;; ++retry) {
    const bool last = retry >= policy_.attempts;
    std::optional<base::http::Response> answer;
    std::exception_ptr error;
    try {
      answer = inner_->send(request);
      if (last || !is_retried_status(answer->status)) return std::move(*answer);
    } catch (const base::http::HttpError& e) {
      if (last || e.kind() != base::http::ErrorKind::kConnect) throw;
      error = std::current_exception();
    }
    const double delay = policy_.backoff_factor * std::pow(2.0, retry);
    // With no wait function, or a factor of zero, the next try follows at once.
    if (delay > 0 && wait_ && wait_(delay)) {
      // Stopping: the exchange ends with what it has.
      if (error) std::rethrow_exception(error);
      return std::move(*answer);
    }
  }
}

}  // namespace quillmetry
