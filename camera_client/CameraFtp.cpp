#include "camera_client/CameraFtp.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "camera_client/FtpSession.h"

namespace {

using camera_client::TFtpError;
using camera_client::TFtpSession;

int ParsePort(const std::string& port) {
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    throw std::runtime_error("'" + port + "' is not a valid integer value");
  }
  if (value < 1 || value > 65535) throw std::runtime_error("Port out of range: " + port);
  return value;
}

// A refusal that says the server will not take this name or command, as
// opposed to one that passes (4xx) or a full disk or quota (552).
bool RefusesTheWay(const TFtpError& e) {
  return !e.transfer_began && e.reply.size() >= 3 && e.reply[0] == '5' &&
         e.reply.rfind("552", 0) != 0;
}

// Where the server tells the size of what it stored, it must be all of it.
// Where it tells none (SIZE refused or answered with no number) the stored
// file must at least be listed: a server that acknowledged the store but kept
// nothing is not taken at its word.
bool CheckSize(TFtpSession& session, const std::string& name, std::size_t expected,
               TFtpStoreOptions options, TFtpStoreResult& result) {
  TFtpSession::SizeAnswer answer;
  if (!options.no_size) answer = session.Size(name);
  if (answer.size) {
    if (*answer.size != static_cast<long long>(expected)) {
      throw std::runtime_error("The FTP server stored " + std::to_string(*answer.size) + " of " +
                               std::to_string(expected) + " bytes of " + name);
    }
    return true;
  }
  std::vector<std::string> names;
  try {
    names = session.NameList();
  } catch (const TFtpError&) {
    // No list either: the acknowledged store is all there is to go by.
    if (!options.no_size) result.no_size_because = answer.otherwise;
    return false;
  }
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    const std::string why = options.no_size ? "it is not in the folder's list" : answer.otherwise;
    throw TFtpError("The FTP server does not have " + name + " after storing it: " + why,
                    answer.otherwise, false, false);
  }
  if (!options.no_size) result.no_size_because = answer.otherwise;
  return false;
}

void StoreDirect(TFtpSession& session, const std::string& body, const std::string& filename,
                 TFtpStoreOptions options, TFtpStoreResult& result) {
  session.Store(filename, body);
  result.way = TFtpStoreWay::Direct;
  result.size_checked = CheckSize(session, filename, body.size(), options, result);
}

void StoreOnce(TFtpSession& session, const std::string& body, const std::string& filename,
               TFtpStoreOptions options, TFtpStoreResult& result) {
  if (options.way == TFtpStoreWay::Direct) {
    return StoreDirect(session, body, filename, options, result);
  }
  // The camera's file is the old list or the new one, never a part: the new
  // one takes its name only once it is whole.
  const std::string temporary = TCameraFtp::TemporaryName(filename);
  try {
    session.Store(temporary, body);
  } catch (const TFtpError& e) {
    if (e.transfer_began) session.DeleteQuietly(temporary);
    if (e.passive_refused || !RefusesTheWay(e)) throw;
    result.direct_because = e.reply;
    return StoreDirect(session, body, filename, options, result);
  }
  try {
    result.size_checked = CheckSize(session, temporary, body.size(), options, result);
  } catch (...) {
    session.DeleteQuietly(temporary);
    throw;
  }
  try {
    session.Rename(temporary, filename);
  } catch (const TFtpError& e) {
    session.DeleteQuietly(temporary);
    if (!RefusesTheWay(e)) throw;
    result.direct_because = e.reply;
    return StoreDirect(session, body, filename, options, result);
  }
  result.way = TFtpStoreWay::Rename;
}

}  // namespace

TFtpStoreResult TCameraFtp::Store(const std::string& body, const std::string& host,
                                  const std::string& port, const std::string& username,
                                  const std::string& password, const std::string& filename,
                                  TFtpStoreOptions options) {
  camera_client::TFtpTarget target{host, ParsePort(port), username, password};
  if (filename.empty() ||
      filename.find_first_of(std::string("\r\n/\\\0", 5)) != std::string::npos) {
    throw std::runtime_error("Invalid file name: " + filename);
  }
  const auto deadline =
      TFtpSession::Clock::now() + std::chrono::milliseconds(TCameraFtp::kTransferTimeoutMs);
  TFtpStoreResult result;
  result.active = options.active;
  try {
    TFtpSession session(target, options.active, deadline);
    StoreOnce(session, body, filename, options, result);
  } catch (const TFtpError& e) {
    if (options.active || !e.passive_refused) throw std::runtime_error(e.what());
    // A server that refuses passive mode may still connect back to us.
    result.active = true;
    result.active_because = e.reply.empty() ? e.what() : e.reply;
    try {
      TFtpSession session(target, true, deadline);
      StoreOnce(session, body, filename, options, result);
    } catch (const TFtpError& again) {
      throw std::runtime_error(again.what());
    }
  }
  return result;
}
