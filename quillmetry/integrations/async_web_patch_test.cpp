// Calls AsyncInstrumentation::patch_async_http_client for the client tests. A source of its own:
// standalone Asio's headers cannot share a translation unit with cpprestsdk's Boost.Asio.
#include <memory>

#include "quillmetry/integrations/async_instrumentation.h"
#include "quillmetry/quillmetry.h"

namespace quillmetry::integrations {

void patch_through_instrumentation() {
  auto instrumentation = std::make_shared<async::AsyncInstrumentation>(base_queue());
  instrumentation->patch_async_http_client();
}

}  // namespace quillmetry::integrations
