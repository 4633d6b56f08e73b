// The one translation unit with Boost.Beast's non-template code.
#include <boost/beast/src.hpp>
