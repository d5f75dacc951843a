// The simulator's only file that includes Boost.Beast: it is slow to compile.
#include "ws_server.h"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace biostar_sim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr const char* kSessionPrefix = "bs-session-id=";

}  // namespace

class Connection;

struct WsServer::Impl {
  Impl(Recorder r, SessionCheck v) : record(std::move(r)), valid(std::move(v)) {}

  Recorder record;
  SessionCheck valid;
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  tcp::acceptor acceptor{io};
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> started;
  struct Entry {
    std::weak_ptr<Connection> connection;
    std::string token;  // empty until the connection names a valid session
  };
  std::map<std::uint64_t, Entry> connections;
  std::uint64_t next_id = 0;
  std::size_t unnamed = 0;

  void Accept();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, WsServer::Impl* server) : ws_(std::move(socket)), server_(server) {
    beast::error_code ec;
    remote_port_ = ws_.next_layer().socket().remote_endpoint(ec).port();
  }

  void Start() {
    auto self = shared_from_this();
    ws_.next_layer().expires_after(std::chrono::seconds(10));
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self](const beast::error_code& ec, std::size_t) { self->OnRequest(ec); });
  }

  // From any thread: queued on the I/O thread, so texts leave in call order.
  void Send(const std::string& text) {
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self, text] {
      self->queue_.push_back(text);
      if (!self->writing_) self->WriteNext();
    });
  }

 private:
  void OnRequest(const beast::error_code& ec) {
    if (ec) return;
    WsServer::Headers headers;
    for (const auto& field : request_) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const std::string target(request_.target());
    const std::string method(request_.method_string());
    if (target != "/wsapi" || !websocket::is_upgrade(request_)) {
      server_->record(method, target, std::move(headers), request_.body(), remote_port_, 404);
      response_.result(http::status::not_found);
      response_.version(request_.version());
      response_.set(http::field::content_type, "application/json;charset=UTF-8");
      response_.body() = R"({"Response":{"code":"404","message":"Not found."}})";
      response_.keep_alive(false);
      response_.prepare_payload();
      auto self = shared_from_this();
      http::async_write(ws_.next_layer(), response_, [self](const beast::error_code&, std::size_t) {
        beast::error_code ignored;
        self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    server_->record(method, target, std::move(headers), "", remote_port_, 101);
    ws_.next_layer().expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto self = shared_from_this();
    ws_.async_accept(request_, [self](const beast::error_code& e) {
      if (e) return;
      self->Register();
      self->Read();
    });
  }

  void Register() {
    std::lock_guard lock(server_->mutex);
    id_ = server_->next_id++;
    server_->connections[id_] = {weak_from_this(), ""};
    ++server_->unnamed;
    server_->changed.notify_all();
  }

  void Unregister() {
    std::lock_guard lock(server_->mutex);
    auto it = server_->connections.find(id_);
    if (it == server_->connections.end()) return;
    if (it->second.token.empty()) --server_->unnamed;
    server_->connections.erase(it);
    server_->changed.notify_all();
  }

  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](const beast::error_code& ec, std::size_t) { self->OnText(ec); });
  }

  void OnText(const beast::error_code& ec) {
    if (ec) return Unregister();
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    server_->record("WS", "/wsapi", {}, text, remote_port_, 0);
    if (!named_ && text.rfind(kSessionPrefix, 0) == 0) {
      const std::string token = text.substr(std::char_traits<char>::length(kSessionPrefix));
      // Checked without the server's lock: the check takes the state's.
      if (!token.empty() && server_->valid(token)) {
        named_ = true;
        std::lock_guard lock(server_->mutex);
        auto it = server_->connections.find(id_);
        if (it != server_->connections.end()) {
          it->second.token = token;
          --server_->unnamed;
          server_->changed.notify_all();
        }
      }
    }
    Read();
  }

  void WriteNext() {
    writing_ = true;
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_write(net::buffer(queue_.front()), [self](const beast::error_code& ec, std::size_t) {
      self->queue_.pop_front();
      self->writing_ = false;
      if (ec) {
        self->queue_.clear();
        return;
      }
      if (!self->queue_.empty()) self->WriteNext();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  WsServer::Impl* server_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool named_ = false;
  std::uint64_t id_ = 0;
  int remote_port_ = 0;
};

void WsServer::Impl::Accept() {
  acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) std::make_shared<Connection>(std::move(socket), this)->Start();
    Accept();
  });
}

WsServer::WsServer(Recorder record, SessionCheck valid_session)
    : impl_(std::make_shared<Impl>(std::move(record), std::move(valid_session))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsServer::~WsServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int WsServer::Listen(int port) {
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  const int bound = impl_->acceptor.local_endpoint(ec).port();
  if (ec) return -1;
  net::post(impl_->io, [impl = impl_.get()] { impl->Accept(); });
  return bound;
}

void WsServer::Adopt(int socket_fd) {
  net::post(impl_->io, [impl = impl_.get(), socket_fd] {
    tcp::socket socket(impl->io);
    beast::error_code ec;
    socket.assign(tcp::v4(), socket_fd, ec);
    if (ec) {
      ::close(socket_fd);
      return;
    }
    std::make_shared<Connection>(std::move(socket), impl)->Start();
  });
}

void WsServer::StartSession(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  impl_->started.insert(token);
}

void WsServer::StopSession(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  impl_->started.erase(token);
}

void WsServer::StopAllSessions() {
  std::lock_guard lock(impl_->mutex);
  impl_->started.clear();
}

void WsServer::WaitForSession(const std::string& token, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] {
    if (impl_->unnamed == 0) return true;
    for (const auto& [id, entry] : impl_->connections) {
      if (entry.token == token) return true;
    }
    return false;
  });
}

void WsServer::Push(const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& [id, entry] : impl_->connections) {
    if (entry.token.empty() || impl_->started.count(entry.token) == 0) continue;
    if (auto connection = entry.connection.lock()) connection->Send(text);
  }
}

}  // namespace biostar_sim
