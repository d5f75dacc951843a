#include "platform/service_error.h"

namespace platform {

std::string WindowsErrorMessage(std::uint32_t code) {
  switch (code) {
    case 0:
      return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_BAD_EXE_FORMAT:
      return "%1 is not a valid Win32 application.";
    case ERROR_INVALID_SERVICE_CONTROL:
      return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
      return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "The service has not been started.";
    case ERROR_EXCEPTION_IN_SERVICE:
      return "An exception occurred in the service when handling the control request.";
    case ERROR_PROCESS_ABORTED:
      return "The process terminated unexpectedly.";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS:
      return "The specified service already exists.";
    case ERROR_SERVICE_NEVER_STARTED:
      return "No attempts to start the service have been made since the last boot.";
    case ERROR_DUPLICATE_SERVICE_NAME:
      return "The name is already in use as either a service name or a service display name.";
    default:
      break;
  }
  return "Error " + std::to_string(code) + ".";
}

ServiceError::ServiceError(std::uint32_t code)
    : std::runtime_error(WindowsErrorMessage(code)), code_(code) {}

}  // namespace platform
