#pragma once
// The upstream path of the proxy: one DNS exchange, answered by a named upstream.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/error.h"

namespace dnsproxy {

struct Answer {
  std::string response;  // the upstream's message, unchanged
  std::string upstream;  // "system" or "doh:<host>"
};

// Safe for concurrent use; Exchange runs on the caller's executor and ends
// with its context.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<common::Result<Answer>> Exchange(common::Context ctx, std::string query) = 0;
};

}  // namespace dnsproxy
