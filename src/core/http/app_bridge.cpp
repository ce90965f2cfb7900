/*
 * Gives application errors their log text and their marks. The overloads differ only in the prefix
 * they build; report_failure does the marking and reporting for all of them.
 */
#include "core/http/app_bridge.hpp"

#include <string>
#include <utility>

#include "core/logging/log_client.hpp"
#include "core/text.hpp"

namespace mervane {

namespace {

ServerError report_failure(ServerError error, std::string message) {
  // Comes before the early return, so an error reported elsewhere is still marked as the
  // application's.
  error.set_application_failure();
  if (error.reported()) return error;
  // The flag travels with the returned error, so passing it through here again reports nothing.
  error.set_reported();
  message += error.to_string();
  if (!error.traceback().empty()) {
    message.push_back('\n');
    message += error.traceback();
  }
  report_error(std::move(message));
  return error;
}

}  // namespace

ServerError application_failure(ServerError error, const HttpRequest& request) {
  return application_failure(std::move(error), request.method, request.path);
}

ServerError application_failure(ServerError error, HttpMethod method, std::string_view path) {
  // No prefix is built for an error that will not be reported, but report_failure must still mark
  // it.
  if (error.reported()) return report_failure(std::move(error), {});
  std::string message = "Application error in ";
  message += method_name(method);
  message.push_back(' ');
  message += utf8_lossy(path);
  message += ": ";
  return report_failure(std::move(error), std::move(message));
}

ServerError application_failure(ServerError error) { return report_failure(std::move(error), "Application error: "); }

}  // namespace mervane
