// native_memory.h
//
// The autorelease scope: temporary framework objects made by the probes are released when the
// scope ends, by whatever path (normal end, early return, exception), so the long-running loop's
// memory stays flat. With a bridge that has autorelease pools the scope is one pool; without
// them it does nothing.
// Thread safety: a scope belongs to the thread that opened it and must end on that thread;
// scopes nest and end in reverse order, which block scoping gives.
#pragma once

#include "corvane/probes/native_bridge.h"

namespace corvane {

class AutoreleaseScope final {
 public:
  explicit AutoreleaseScope(NativeBridge& bridge);
  ~AutoreleaseScope();
  AutoreleaseScope(const AutoreleaseScope&) = delete;
  AutoreleaseScope& operator=(const AutoreleaseScope&) = delete;

 private:
  native::AutoreleasePools* pools_;  // null without the capability
  native::AutoreleasePools::Token token_ = 0;
};

// Opens a scope: `auto pool = autorelease_pool(bridge);`.
[[nodiscard]] inline AutoreleaseScope autorelease_pool(NativeBridge& bridge) {
  return AutoreleaseScope(bridge);
}

}  // namespace corvane
