// Boost.JSON compiled into this library, so that it needs no Boost library at run time.
#include <boost/json/src.hpp>
