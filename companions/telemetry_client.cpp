#include "companions/telemetry_client.h"

#include <cstdlib>

#include "base/http.h"
#include "companions/crash_reporting.h"
#include "corvane/version.h"
#include "quillmetry/build_settings.h"
#include "quillmetry/quillmetry.h"

namespace corvane {
namespace {

class QuillmetryCrashClient final : public CrashReportingClient {
 public:
  void prepare_crash_record(const std::string& service_name,
                            const std::string& record_path) override {
    crash_record_ = {record_path, service_name, PACKAGE_VERSION};
  }
  void start(const std::string& api_key, const std::string& server_url) override {
    quillmetry::StartOptions options;
    options.api_key = api_key;
    options.server_url = server_url;
    options.crash_record = crash_record_;
    quillmetry::start(options);
  }
  bool is_active() const override { return quillmetry::is_active(); }
  std::optional<std::string> track_event(const std::string& event_name,
                                         const base::json::Value& data,
                                         const std::string& level) override {
    const quillmetry::PushOutcome outcome = quillmetry::track_event(event_name, data, level);
    if (outcome == quillmetry::PushOutcome::kQueued) return std::nullopt;
    return std::string(quillmetry::push_outcome_text(outcome));
  }

 private:
  quillmetry::CrashRecordSettings crash_record_;
};

}  // namespace

// The key and origin are the telemetry library's build settings, written by the build into the
// build tree only; the glue reads them from there so there is one place that holds them.
std::optional<std::string> build_time_telemetry_key() { return quillmetry::build_api_key(); }
std::string telemetry_service_origin() {
#if defined(CORVANE_TEST_HOOKS)
  // Test builds only: black-box tests point the companions at a fake telemetry service on
  // loopback. Release builds have no such hook.
  if (const char* hook = std::getenv("CORVANE_TEST_TELEMETRY_ORIGIN");
      hook != nullptr && base::http::is_permitted_origin(hook)) {
    return hook;
  }
#endif
  return quillmetry::service_origin();
}

void install_telemetry_client() noexcept {
  static QuillmetryCrashClient client;
  set_crash_reporting_client(&client);
}

}  // namespace corvane
