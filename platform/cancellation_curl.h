#pragma once

#include <curl/curl.h>

#include "platform/cancellation.h"

namespace platform {

// libcurl's progress callback: a non-zero answer aborts the transfer.
inline int AbortTransferOnStop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return Cancellation::Requested() ? 1 : 0;
}

// Makes a transfer of `handle` end within a fraction of a second of a stop request.
inline void AbortOnStop(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AbortTransferOnStop);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace platform
