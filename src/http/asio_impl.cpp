// The compiled parts of Asio and Beast (the area builds them separately, once).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
