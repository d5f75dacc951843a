#pragma once
// The bytes under the WebSocket, plain TCP or TLS over TCP, behind one type.
// Beast's WebSocket operations are then compiled once instead of once per
// scheme, and the TLS record layer's operations once instead of once for every
// WebSocket operation that reads or writes: the handlers that cross this line
// lose their type.
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api_client/WebSocketClient.h"

namespace api_client::websocket_session {

using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using ErrorCode = boost::system::error_code;

// The user's callbacks must not unwind into the I/O loop.
template <typename Fn, typename... Args>
void Report(const Fn& fn, Args&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<Args>(args)...);
  } catch (...) {
    // A failing callback is the caller's; the connection carries on.
  }
}

// A move-only completion handler with its type erased.
template <typename... Args>
class Completion {
 public:
  template <typename Handler>
  explicit Completion(Handler&& handler)
      : impl_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  void operator()(Args... args) {
    // Released before the call: the handler may start the next operation.
    std::unique_ptr<Base> impl = std::move(impl_);
    impl->Call(std::forward<Args>(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call(Args... args) = 0;
  };
  template <typename Handler>
  struct Holder final : Base {
    explicit Holder(Handler&& h) : handler(std::move(h)) {}
    explicit Holder(const Handler& h) : handler(h) {}
    void Call(Args... args) override { handler(std::forward<Args>(args)...); }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

using IoCompletion = Completion<const ErrorCode&, std::size_t>;
using DoneCompletion = Completion<const ErrorCode&>;

// The first buffers of a sequence, by value. Reading or writing fewer than a
// sequence holds is what a single read_some or write_some may do anyway.
template <typename Buffer>
struct BufferList {
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  template <typename Sequence>
  explicit BufferList(const Sequence& sequence) {
    auto end = boost::asio::buffer_sequence_end(sequence);
    for (auto it = boost::asio::buffer_sequence_begin(sequence); it != end && count < kMax; ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) items[count++] = buffer;
    }
  }
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  static constexpr std::size_t kMax = 8;
  std::array<Buffer, kMax> items{};
  std::size_t count = 0;
};

using MutableBuffers = BufferList<boost::asio::mutable_buffer>;
using ConstBuffers = BufferList<boost::asio::const_buffer>;

class Transport {
 public:
  virtual ~Transport() = default;
  // The TCP socket under everything, for connecting and closing.
  virtual Socket& socket() = 0;
  // For "wss", the TLS handshake with `host`'s certificate checked (what
  // `events` is told of it, it cannot overturn); otherwise `done` at once.
  virtual void Secure(const std::string& host, const TWebSocketEvents* events,
                      DoneCompletion done) = 0;
  virtual void ReadSome(const MutableBuffers& buffers, IoCompletion done) = 0;
  virtual void WriteSome(const ConstBuffers& buffers, IoCompletion done) = 0;
  // What ends the stream after the WebSocket close handshake.
  virtual void Teardown(boost::beast::role_type role, DoneCompletion done) = 0;
};

std::unique_ptr<Transport> MakePlainTransport(boost::asio::io_context& io);
std::unique_ptr<Transport> MakeTlsTransport(boost::asio::io_context& io,
                                            boost::asio::ssl::context& tls);

// The next layer Beast's WebSocket stream sees; its lowest layer as well.
class ErasedStream {
 public:
  using executor_type = Executor;

  ErasedStream(Executor executor, std::unique_ptr<Transport> transport)
      : executor_(std::move(executor)), transport_(std::move(transport)) {}

  executor_type get_executor() const noexcept { return executor_; }
  Transport& transport() { return *transport_; }

  template <typename MutableBufferSequence, typename ReadHandler>
  void async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    transport_->ReadSome(MutableBuffers(buffers), IoCompletion(std::forward<ReadHandler>(handler)));
  }
  template <typename ConstBufferSequence, typename WriteHandler>
  void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    transport_->WriteSome(ConstBuffers(buffers), IoCompletion(std::forward<WriteHandler>(handler)));
  }

 private:
  Executor executor_;
  std::unique_ptr<Transport> transport_;
};

// Found by Beast through argument-dependent look-up.
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, ErasedStream& stream, TeardownHandler&& handler) {
  stream.transport().Teardown(role, DoneCompletion(std::forward<TeardownHandler>(handler)));
}

inline void beast_close_socket(ErasedStream& stream) {
  ErrorCode ignored;
  stream.transport().socket().close(ignored);
}

}  // namespace api_client::websocket_session
