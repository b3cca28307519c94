/*
 * Instruments a cpp-httplib server for the "micro_web" integration. attach wraps the host's
 * pre-routing, exception and logger handlers: each request leaves a "{method} {path}" breadcrumb
 * and each response a "{method} {path} [{status}]" breadcrumb. Each handler exception stores a
 * redacted request snapshot in a thread-local slot keyed by the integration. capture_context later
 * copies that slot, plus the library version, into the report's framework_context.micro_web; the
 * slot is cleared when the next request starts on the same thread.
 */
#include "quillmetry/integrations/micro_web.h"

#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "quillmetry/integrations/web_rules.h"
#include "quillmetry/quillmetry.h"

namespace quillmetry::integrations {
namespace {

// The last failed request of this thread, per integration.
thread_local std::unordered_map<const MicroWebIntegration*, Value> t_slots;

// Only these request headers are copied into the snapshot; any other header is dropped.
constexpr std::string_view kKeptHeaders[] = {
    "Host", "User-Agent", "Accept", "Accept-Language", "Content-Type", "Content-Length", "Referer"};
// The cookie names handed to web::redact_cookies as its kept set.
const std::vector<std::string_view> kKeptCookies = {"session", "remember_token", "locale", "theme"};

std::string query_of(const httplib::Request& request) {
  // Takes everything after the first '?' in the raw target: "/a?x=1?y" gives "x=1?y", and a target
  // with no '?' gives an empty string.
  const auto q = request.target.find('?');
  return q == std::string::npos ? std::string() : request.target.substr(q + 1);
}

std::string root_of(const httplib::Request& request) {
  std::string host = request.get_header_value("Host");
  if (host.empty()) host = request.local_addr + ":" + std::to_string(request.local_port);
  return "http://" + host;
}

std::string with_query(std::string text, const std::string& query) {
  if (!query.empty()) text += "?" + web::redact_query(query);
  return text;
}

Value query_mapping(const std::string& query) {
  Value out{Map{}};
  // Each value goes through web::redact_field together with its own key.
  for (const auto& [k, v] : web::parse_query(query)) out.set(k, web::redact_field(k, Value(v)));
  return out;
}

Value json_body(const base::json::Value& body) {
  const Value value = Value::from_json(body);
  if (value.is<Map>()) return web::redact_mapping(value);
  if (value.is<List>()) {
    List out;
    for (const auto& item : value.as<List>().items) {
      // A list keeps at most its first 10 items; map items are redacted and other items pass
      // through as they are.
      if (out.items.size() == 10) break;
      out.items.push_back(item.is<Map>() ? web::redact_mapping(item) : item);
    }
    return Value(std::move(out));
  }
  return value;
}

}  // namespace

MicroWebIntegration::MicroWebIntegration(bool capture_request, bool capture_session,
                                         bool capture_response)
    : Integration("micro_web", Value::object({{"capture_request", capture_request},
                                              {"capture_session", capture_session},
                                              {"capture_response", capture_response}})),
      capture_request_(capture_request) {}

void MicroWebIntegration::setup_once() { framework_version_ = CPPHTTPLIB_VERSION; }

Value MicroWebIntegration::request_context(const httplib::Request& request) const {
  Value context{Map{}};
  // With capture_request off, the context is an empty map with no "request" key.
  if (!capture_request_) return context;
  try {
    const std::string query = query_of(request);
    const std::string root = root_of(request);
    Value r{Map{}};
    r.set("method", request.method);
    r.set("path", request.path);
    r.set("full_path", request.path + "?" + web::redact_query(query));
    r.set("url", with_query(root + request.path, query));
    r.set("base_url", root + request.path);
    r.set("url_root", root + "/");
    // matches[0] is the whole match, and groups from 1 on become view_args: a pattern
    // "/items/(\d+)" matching "/items/7" gives ["7"]. With no groups, view_args is null.
    if (request.matches.size() > 1) {
      List args;
      for (std::size_t i = 1; i < request.matches.size(); ++i)
        args.items.emplace_back(request.matches[i].str());
      r.set("view_args", Value(std::move(args)));
    } else {
      r.set("view_args", nullptr);
    }
    Value headers{Map{}};
    for (std::string_view name : kKeptHeaders) {
      const std::string n(name);
      if (request.has_header(n)) headers.set(n, request.get_header_value(n));
    }
    r.set("headers", std::move(headers));
    r.set("args", query_mapping(query));
    // Bodies are read only for POST, PUT and PATCH. A body that is not urlencoded records form as
    // an empty map, and a JSON body that fails to parse leaves "json" out.
    if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      const std::string type = request.get_header_value("Content-Type");
      if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
        r.set("form", web::redact_form(web::parse_query(request.body)));
      } else {
        r.set("form", Value(Map{}));
      }
      if (type.rfind("application/json", 0) == 0) {
        if (const auto body = base::json::parse(request.body)) r.set("json", json_body(*body));
      }
    }
    // Only the upload field names are recorded, never the file contents.
    if (!request.files.empty()) {
      List names;
      for (const auto& [field, file] : request.files) names.items.emplace_back(field);
      r.set("files", Value(std::move(names)));
    }
    r.set("cookies", web::redact_cookies(request.get_header_value("Cookie"), kKeptCookies));
    r.set("remote_addr", request.remote_addr);
    context.set("request", std::move(r));
  } catch (...) {
    // Any failure while building drops the whole snapshot rather than returning a partial one.
    return Value(Map{});
  }
  return context;
}

Value MicroWebIntegration::capture_context(Value exception_data) {
  try {
    Value section{Map{}};
    // Uses the stored request section if this thread has one; otherwise the section carries the
    // version only.
    if (const auto it = t_slots.find(this); it != t_slots.end()) section = it->second;
    section.set("framework_version", framework_version_);
    Value report = exception_data;
    // Other integrations' framework_context entries are kept; only the micro_web key is replaced.
    Value frameworks = report.find("framework_context") != nullptr
                           ? *report.find("framework_context")
                           : Value(Map{});
    frameworks.set("micro_web", std::move(section));
    report.set("framework_context", std::move(frameworks));
    return report;
  } catch (...) {
    // On any error the report is returned unchanged.
    return exception_data;
  }
}

void MicroWebIntegration::attach(httplib::Server& server, MicroWebHostHandlers host) {
  server.set_pre_routing_handler([this, pre = std::move(host.pre_routing)](
                                     const httplib::Request& request, httplib::Response& response) {
    // A request starts with a clean slot: an earlier request's failure on this worker thread
    // must not be reported with a later, unrelated one.
    t_slots.erase(this);
    try {
      if (auto tracker = breadcrumb_tracker()) {
        const std::string query = query_of(request);
        Value data = Value::object({{"method", request.method},
                                    {"url", with_query(root_of(request) + request.path, query)}});
        if (!query.empty()) data.set("query_string", query_mapping(query));
        tracker->add_breadcrumb(request.method + " " + request.path, "http", "info", data);
      }
    } catch (...) {
    }
    // The host's own pre-routing handler, if any, still decides whether the request counts as
    // handled.
    return pre ? pre(request, response) : httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_exception_handler(
      [this, handler = std::move(host.exception)](
          const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
        try {
          // The snapshot is stored before the host's handler runs, so a report built inside that
          // handler on this thread already sees it.
          t_slots[this] = request_context(request);
        } catch (...) {
        }
        if (handler) {
          handler(request, response, error);
        } else {
          // Without a host handler the response becomes a bare 500.
          response.status = 500;
        }
      });
  server.set_logger([logger = std::move(host.logger)](const httplib::Request& request,
                                                      const httplib::Response& response) {
    // Breadcrumb failures are swallowed so the host's logger always runs afterwards.
    try {
      if (auto tracker = breadcrumb_tracker()) {
        tracker->add_breadcrumb(
            request.method + " " + request.path + " [" + std::to_string(response.status) + "]",
            "http", http_level(response.status),
            Value::object({{"status_code", response.status},
                           {"reason", std::string(web::reason_phrase(response.status))}}));
      }
    } catch (...) {
    }
    if (logger) logger(request, response);
  });
}

void provide_micro_web() {
  // Registers a factory under "micro_web" that builds an integration with the default options.
  provide_framework("micro_web", [] { return std::make_shared<MicroWebIntegration>(); });
}

}  // namespace quillmetry::integrations
