#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Local time and character sets, as the platform provides them.
namespace os {

// The local calendar time of `t`; false when the platform cannot say.
bool localTime(std::time_t t, std::tm &out);

// The text of GB18030 bytes as UTF-8; nullopt when the bytes are not valid GB18030.
std::optional<std::string> fromGB18030(std::string_view in);

} // namespace os
