#include "corvane/probes/native_bridge.h"

namespace corvane {
namespace {

// This machine has no desktop frameworks to bridge to: every capability is absent.
class EmptyNativeBridge final : public NativeBridge {};

}  // namespace

std::unique_ptr<NativeBridge> make_native_bridge() { return std::make_unique<EmptyNativeBridge>(); }

}  // namespace corvane
