// Asio's and Beast's own compiled parts (schedulers, reactors, error
// categories, the TLS glue, the HTTP parser, the zlib streams), built once
// here instead of in every source file that includes them. The library
// target defines BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION for everything that links it, so every
// user sees declarations only.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
