#include "quillmetry/instrumentation.h"

namespace quillmetry {

RuntimeInstrumentation::RuntimeInstrumentation(std::shared_ptr<EnhancedEventQueue> queue,
                                               base::json::Value config)
    : queue_(std::move(queue)), config_(std::move(config)) {}

void RuntimeInstrumentation::install_hooks() { installed_.store(true); }

void RuntimeInstrumentation::remove_hooks() { installed_.store(false); }

base::json::Value RuntimeInstrumentation::get_stats() const {
  return base::json::Value{{"hooks_installed", installed_.load()}};
}

}  // namespace quillmetry
