// Standard-error lines written whole with one write(2).
#include "common/log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "common/fd_io.h"

namespace havrel {

void log_line(std::string_view prefix, std::string_view text)
{
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix);
    line.append(text);
    line += '\n';
    // One call normally writes the whole line; write_all only finishes a line that
    // a signal or a full pipe cut short. Other errors drop the line: there is
    // nowhere left to report them.
    int saved_errno = errno;
    (void)write_all(STDERR_FILENO, line);
    errno = saved_errno;
}

} // namespace havrel
