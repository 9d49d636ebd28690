#pragma once

#include <stdexcept>

namespace glintra::runtime {

// Every failure of the runtime: the message names the file or operation and the problem.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace glintra::runtime
