#pragma once

#include <optional>
#include <string>
#include <string_view>

// Character sets, as the platform provides them.
namespace os {

// The text of GB18030 bytes as UTF-8; nullopt when the bytes are not valid GB18030.
std::optional<std::string> fromGB18030(std::string_view in);

} // namespace os
