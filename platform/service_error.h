#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

// Windows error codes that the service manager and its tools report.
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_INVALID_NAME = 123;
constexpr std::uint32_t ERROR_BAD_EXE_FORMAT = 193;
constexpr std::uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr std::uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr std::uint32_t ERROR_SERVICE_DISABLED = 1058;
constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr std::uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr std::uint32_t ERROR_EXCEPTION_IN_SERVICE = 1064;
constexpr std::uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr std::uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr std::uint32_t ERROR_SERVICE_NEVER_STARTED = 1077;
constexpr std::uint32_t ERROR_DUPLICATE_SERVICE_NAME = 1078;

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
