// The client's request frame against a peer that answers anything: a local HTTP
// server hands the fuzz input back as the body of every answer, and each request
// of the client must end in its answer or an ApiError.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "api_client/Kivra_API.h"
#include "refusal.h"

using namespace api_client;

namespace {

struct Peer {
  httplib::Server server;
  std::mutex mutex;
  std::string body;
  int status = 200;
  int port = 0;
  std::thread thread;

  Peer() {
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      res.status = status;
      res.set_header("bs-session-id", "fuzz");
      res.set_content(body, "application/json");
    };
    server.Get(".*", answer);
    server.Post(".*", answer);
    server.Put(".*", answer);
    server.Delete(".*", answer);
    // One kept-alive connection whose answers go out at once, as a real server's.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000000);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

Peer& ThePeer() {
  static Peer* peer = new Peer();  // lives to the end of the process
  return *peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Peer& peer = ThePeer();
  {
    std::lock_guard<std::mutex> lock(peer.mutex);
    peer.status = data[0] % 4 == 0 ? 500 : 200;
    peer.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  static TDM_KivraAPI* api = [] {
    auto* a = new TDM_KivraAPI();
    a->SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(5));
    return a;
  }();
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/api/";
  TResponse r;
  kivra_fuzz::AllowRefusal([&] { api->Login(r, url, "admin", "secret"); });
  kivra_fuzz::AllowRefusal([&] {
    TUsers users;
    std::vector<TUnreadableUser> unreadable;
    api->getUsersParamsList(r, users, "", &unreadable);
  });
  kivra_fuzz::AllowRefusal([&] {
    TUsers users;
    api->getUsersList(r, users, 1);
  });
  kivra_fuzz::AllowRefusal([&] {
    TUser user;
    api->getUser(r, user, "1");
  });
  kivra_fuzz::AllowRefusal([&] { (void)api->getUser("1"); });
  kivra_fuzz::AllowRefusal([&] {
    std::int32_t total = 0;
    api->getCards(r, total, 0, 200);
  });
  kivra_fuzz::AllowRefusal([&] { api->postCard(r, 1, 10, "65198", "1"); });
  kivra_fuzz::AllowRefusal([&] {
    TWiegandFormats formats;
    api->getWiegandFormats(r, formats);
  });
  kivra_fuzz::AllowRefusal([&] {
    TDevices devices;
    api->getDevicesList(r, devices);
  });
  kivra_fuzz::AllowRefusal([&] { api->Logout(r); });
  return 0;
}
