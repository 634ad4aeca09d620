#pragma once
// Error types. Messages are the Japanese texts shown to users.
#include <stdexcept>
#include <string>

namespace pelmora {

// A failure with a message for the user; a tool prints it and ends with status 1.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A refusal of bad input; the studio answers it with HTTP 400.
class InvalidArgument : public Error {
  public:
    using Error::Error;
};

}  // namespace pelmora
