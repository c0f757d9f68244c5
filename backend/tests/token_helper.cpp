// A second process for the lock test: obtains one access token and prints it.
// Arguments: base URL, device id, key directory, refresh token file, lock file.
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/backend.h"
#include "net/https.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s base-url device-id key-dir refresh-file lock-file\n", argv[0]);
    return 2;
  }
  backend::Client c;
  c.BaseURL = argv[1];
  c.DeviceID = argv[2];
  c.KeyDir = argv[3];
  c.RefreshTokenFile = argv[4];
  c.LockFile = argv[5];
  c.HTTP = std::make_shared<net::HttpsClient>();
  boost::asio::io_context io;
  int rc = 1;
  boost::asio::co_spawn(io, c.EnsureAccessToken(common::Context::background()),
                        [&](std::exception_ptr, common::Result<std::string> tok) {
                          if (!tok) {
                            std::fprintf(stderr, "%s\n", tok.error().message().c_str());
                            return;
                          }
                          std::printf("%s\n", tok->c_str());
                          rc = 0;
                        });
  io.run();
  return rc;
}
