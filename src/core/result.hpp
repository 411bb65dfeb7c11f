#pragma once
#include <string>
#include <tl/expected.hpp>

namespace orbin {

// Every fallible operation answers either its value or the error text the caller will see.
template <class T>
using Result = tl::expected<T, std::string>;

using Error = tl::unexpected<std::string>;

inline Error fail(std::string text) { return Error(std::move(text)); }

// The success value of a command that answers JSON null.
struct Unit {};

}  // namespace orbin
