/*
 * Maps a numeric Windows error code to a fixed English sentence through one switch, so the same
 * code reads the same whatever the locale. A code that has no case still gives a usable text that
 * carries its number. The function keeps no state and returns a new string at each call.
 */
#include "platform/service_error.h"

namespace platform {

// Linux has no message table: the texts Windows gives for the codes the
// service manager and its tools report.

std::string WindowsErrorMessage(std::uint32_t code) {
  switch (code) {
    // Zero means success and has no constant in the header; without this case it would read "Error
    // 0.".
    case 0:
      return "The operation completed successfully.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorBadExeFormat:
      // The "%1" stays in the text as it is: nothing here fills in a name, just as the Windows
      // side asks FormatMessage to ignore inserts.
      return "%1 is not a valid Win32 application.";
    case kErrorInvalidServiceControl:
      return "The requested control is not valid for this service.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case kErrorServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl:
      return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive:
      return "The service has not been started.";
    case kErrorExceptionInService:
      return "An exception occurred in the service when handling the control request.";
    case kErrorProcessAborted:
      return "The process terminated unexpectedly.";
    case kErrorServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case kErrorServiceExists:
      return "The specified service already exists.";
    case kErrorServiceNeverStarted:
      return "No attempts to start the service have been made since the last boot.";
    case kErrorDuplicateServiceName:
      return "The name is already in use as either a service name or a service display name.";
    default:
      break;
  }
  // Reached through the default case alone, since the other cases return. Code 1070, for example,
  // has no case and gives "Error 1070.".
  return "Error " + std::to_string(code) + ".";
}

}  // namespace platform
