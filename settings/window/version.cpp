// The build's version, the one file that includes the header the build writes, so a new
// version recompiles only this.
#include "havrel_version.h"
#include "window/desktop.h"

namespace havrel::settings::desktop {

QString programVersion()
{
    return QStringLiteral(HAVREL_VERSION);
}

} // namespace havrel::settings::desktop
