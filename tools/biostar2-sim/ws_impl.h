#pragma once
// The event server's state, shared by its front (ws_server.cpp) and the
// connections (ws_connection*.cpp, the only files that include Boost.Beast).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ws_server.h"

namespace biostar_sim {

class Connection;

// Bound to the server's own io_context rather than the type-erased default
// executor: much less code to compile in the connections' files.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

struct WsServer::Impl {
  Impl(Recorder r, SessionCheck v) : record(std::move(r)), valid(std::move(v)) {}

  Recorder record;
  SessionCheck valid;
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor> acceptor{io};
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

// Serves an accepted connection whose request has not been read yet.
void StartConnection(Socket socket, WsServer::Impl* server);
// From any thread: queued on the I/O thread, so texts leave in call order.
void Send(Connection& connection, const std::string& text);

}  // namespace biostar_sim
