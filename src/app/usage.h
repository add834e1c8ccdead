// The usage text of `havrel -h`.
#pragma once

#include <string_view>

namespace havrel {

extern const std::string_view usage_text;

} // namespace havrel
