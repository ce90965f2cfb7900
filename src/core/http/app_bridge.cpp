#include "core/http/app_bridge.hpp"

#include <string>
#include <utility>

#include "core/logging/log_client.hpp"

namespace mervane {

ServerError application_failure(ServerError error) {
  error.set_application_failure();
  if (error.reported()) return error;
  error.set_reported();
  std::string message = "Application error: " + error.to_string();
  if (!error.traceback().empty()) {
    message.push_back('\n');
    message += error.traceback();
  }
  report_error(std::move(message));
  return error;
}

}  // namespace mervane
