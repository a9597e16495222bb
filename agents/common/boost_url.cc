// Boost.URL compiled into the agent from its headers, so that the static
// executable carries only the parts of it that the redirect handling uses.
#include <boost/url/src.hpp>
