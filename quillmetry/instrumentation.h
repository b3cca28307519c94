// instrumentation.h
//
// RuntimeInstrumentation: owns the client's hooks into its host (the handling of uncaught
// exceptions) and reports what they caught into the enhanced queue. The client counts as active
// only while an instrumentation exists. This build installs no exception hooks yet: install and
// removal only record the state, so start and stop already follow their final order.
// Thread safety: install_hooks/remove_hooks from the main thread; get_stats from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "base/json.h"
#include "quillmetry/enhanced_queue.h"

namespace quillmetry {

class RuntimeInstrumentation final {
 public:
  RuntimeInstrumentation(std::shared_ptr<EnhancedEventQueue> queue, base::json::Value config);

  void install_hooks();
  void remove_hooks();
  // hooks_installed.
  base::json::Value get_stats() const;

 private:
  std::shared_ptr<EnhancedEventQueue> queue_;
  base::json::Value config_;
  std::atomic<bool> installed_{false};
};

}  // namespace quillmetry
