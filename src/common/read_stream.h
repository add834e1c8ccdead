// Reading a descriptor such as standard input to its end, with a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace havrel {

// Reads until end-of-file, retrying interrupted reads. None on a read error. Reading
// stops early once more than max_bytes have arrived, so an endless input cannot hold
// the caller: a result longer than max_bytes means "too long".
std::optional<std::string> read_to_end(int fd, std::size_t max_bytes);

} // namespace havrel
