// Boost.JSON and Boost.URL compiled into the fuzz targets (the product links
// the installed libraries, which carry no fuzzer instrumentation).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
