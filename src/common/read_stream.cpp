// Reading a descriptor to its end, with a bound.
#include "common/read_stream.h"

#include <cerrno>

#include <unistd.h>

namespace havrel {

std::optional<std::string> read_to_end(int fd, std::size_t max_bytes)
{
    std::string text;
    char chunk[64 * 1024];
    while (text.size() <= max_bytes) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace havrel
