#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

// Windows error codes that the service manager and its tools report, named apart
// from <windows.h>'s macros so that this header builds beside it.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorBadExeFormat = 193;
constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr std::uint32_t kErrorServiceDisabled = 1058;
constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr std::uint32_t kErrorServiceNotActive = 1062;
constexpr std::uint32_t kErrorExceptionInService = 1064;
constexpr std::uint32_t kErrorProcessAborted = 1067;
constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr std::uint32_t kErrorServiceExists = 1073;
constexpr std::uint32_t kErrorServiceNeverStarted = 1077;
constexpr std::uint32_t kErrorDuplicateServiceName = 1078;

// The system's message for a Windows error code, as FormatMessage gives it.
std::string WindowsErrorMessage(std::uint32_t code);

// A failure of the service manager: the Windows code and its message.
class ServiceError : public std::runtime_error {
 public:
  explicit ServiceError(std::uint32_t code);
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

}  // namespace platform
