// The one translation unit with Boost.Asio's and its TLS layer's non-template code.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
