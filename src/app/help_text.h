// The help text of `havrel -h`.
#pragma once

#include <string_view>

namespace havrel {

extern const std::string_view help_text;

} // namespace havrel
