// Standard-error lines written whole with one write(2).
#include "common/log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace havrel {

void log_line(std::string_view prefix, std::string_view text)
{
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix);
    line.append(text);
    line += '\n';
    // One call normally writes the whole line; the loop only finishes a line that
    // a signal or a full pipe cut short. Other errors drop the line: there is
    // nowhere left to report them.
    int saved_errno = errno;
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    errno = saved_errno;
}

} // namespace havrel
