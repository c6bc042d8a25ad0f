// Text made safe for HTML and SVG: names come from DHCP clients.
#pragma once

#include <string>
#include <string_view>

namespace bwd::http {

// &, <, >, " and ' as character references.
std::string escape_html(std::string_view s);

}  // namespace bwd::http
