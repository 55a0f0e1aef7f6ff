// Boost.JSON and Boost.URL compiled into the Windows program, which has no
// prebuilt Boost libraries to link against.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
