#pragma once
// Close-on-exec sockets on Asio, and closing a socket when a context ends.
#include <sys/socket.h>

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "common/context.h"
#include "common/error.h"

namespace dnsproxy::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// An unbound, non-blocking, close-on-exec socket of the endpoint's family.
template <class Socket, class Protocol>
common::Status openSocket(Socket& s, const Protocol& proto) {
  int type = proto.type() | SOCK_CLOEXEC | SOCK_NONBLOCK;
  int fd = ::socket(proto.family(), type, proto.protocol());
  if (fd < 0) return common::fail(common::systemError("socket", errno));
  boost::system::error_code ec;
  s.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return common::fail(common::systemError("socket", ec.value()));
  }
  return {};
}

inline common::Error asioError(std::string_view op, const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return common::systemError(op, ec.value());
  return common::Error(std::string(op) + ": " + ec.message());
}

// Closes the socket on its own executor once ctx ends, so every pending and
// later operation on it fails. The socket stays owned by the shared_ptr.
template <class Socket>
class CloseOnDone {
 public:
  CloseOnDone(const common::Context& ctx, const std::shared_ptr<Socket>& s) {
    std::weak_ptr<Socket> weak = s;
    auto ex = s->get_executor();
    reg_ = ctx.onDone([weak, ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) {
          boost::system::error_code ignored;
          s->close(ignored);
        }
      });
    });
  }

 private:
  common::Registration reg_;
};

}  // namespace dnsproxy::detail
