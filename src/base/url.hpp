#pragma once

// URLs given on the command line, as the program quotes them back.

#include <string>
#include <string_view>

namespace base {

/// `url` without the user name and password of its authority ("scheme://user:pw@host/..." or,
/// without a scheme, "user:pw@host/..."): the part up to the authority's last "@" goes. Every
/// URL the program prints or quotes passes through here first, since credentials given for a
/// request must not reach a screen, a log or a recipient.
std::string without_user_info(std::string_view url);

}  // namespace base
