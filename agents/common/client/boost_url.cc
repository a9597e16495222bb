// Boost.URL compiled into the agent from its headers, so that the static
// executable carries only the parts of it that the redirect handling uses.
//
// One of its sources includes <iostream> without using it; that include alone
// would give the program the standard streams' static initialiser, and with it
// std::cout and friends, their wide forms and file buffers. The streams it does
// use are declared by <istream> and <ostream>.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
#undef _GLIBCXX_IOSTREAM
