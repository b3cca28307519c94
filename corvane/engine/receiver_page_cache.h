// receiver_page_cache.h
//
// ReceiverBrowserEventCache: the URL policy's page cache (a probe interface) answered from the
// extension receiver's last report per browser. The probes and the receiver know nothing of each
// other; the engine, which uses both, joins them here. Thread safety: as the receiver's
// get_latest_browser_event, which locks its cache.
#pragma once

#include <string>

#include "corvane/probes/activity_monitor.h"
#include "corvane/receiver/browser_receiver.h"

namespace corvane {

class ReceiverBrowserEventCache final : public BrowserEventCache {
 public:
  // The receiver must outlive the cache.
  explicit ReceiverBrowserEventCache(const BrowserReceiver& receiver) : receiver_(receiver) {}
  PageInfo latest_page(const std::string& browser_key) const override;

 private:
  const BrowserReceiver& receiver_;
};

}  // namespace corvane
