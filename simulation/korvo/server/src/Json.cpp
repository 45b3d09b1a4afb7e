// Boost.JSON compiled into the codec, so that neither the server's library nor the command line
// needs a Boost library at run time.
#include <boost/json/src.hpp>
