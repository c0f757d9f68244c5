// Asio's own implementation, compiled once for the whole project. TLS and
// Beast live in their own units so programs without them do not load OpenSSL.
#include <boost/asio/impl/src.hpp>
