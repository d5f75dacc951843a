#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api_client/Errors.h"

namespace api_client {

// A date-time to the millisecond, held in UTC. The zero value (the epoch) means "no date".
using TDateTime = std::chrono::sys_time<std::chrono::milliseconds>;

// Decimal 32-bit signed integer, optional sign; anything else fails
// with "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);
std::int64_t StrToInt64(std::string_view text);

// "true"/"false" in any letter case, or a number (zero is false); otherwise
// "'<text>' is not a valid boolean value".
bool StrToBool(std::string_view text);

// ISO 8601: date, optionally "T" and hh:mm[:ss[.fraction]], optionally "Z" or
// an offset (applied, so the result is UTC). A text without a zone is taken
// as UTC. Digits of the fraction beyond the millisecond are dropped.
// Fails with "'<text>' is not a valid date and time".
TDateTime ISO8601ToDate(std::string_view text);

// yyyy-mm-ddThh:mm:ss.zzzZ
std::string DateToISO8601(TDateTime value);

TDateTime EncodeDateTime(int year, unsigned month, unsigned day, unsigned hour = 0,
                         unsigned minute = 0, unsigned second = 0, unsigned millisecond = 0);
int YearOf(TDateTime value);

}  // namespace api_client
