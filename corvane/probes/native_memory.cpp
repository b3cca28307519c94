#include "corvane/probes/native_memory.h"

namespace corvane {

AutoreleaseScope::AutoreleaseScope(NativeBridge& bridge) : pools_(bridge.autorelease_pools()) {
  if (pools_ != nullptr) token_ = pools_->push_pool();
}

AutoreleaseScope::~AutoreleaseScope() {
  if (pools_ != nullptr) pools_->pop_pool(token_);
}

}  // namespace corvane
