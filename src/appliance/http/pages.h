// The appliance's HTML pages, rendered per response from the sources under
// src/appliance/web (embedded at build time).
#pragma once

#include <string>
#include <string_view>

namespace varnholt::appliance {

// A fresh nonce: 24 random bytes as base64url without padding (32
// characters).
std::string page_nonce();

// The content-security-policy of a page rendered with `nonce`: nothing but
// the nonce's own style and script, same-origin requests, no framing.
std::string page_security_policy(std::string_view nonce);

// The analyst dashboard with `nonce` on its one style and one script
// element. `network_support` tells the script the appliance has networks;
// `network_console` makes it hand the browser to /console instead of
// opening the workspace. The nonce must be base64url text (page_nonce):
// it is placed inside attributes unescaped.
std::string dashboard_html(std::string_view nonce, bool network_console, bool network_support);

// The network console with `nonce` on its one style and one script element,
// under the same rule for the nonce. The page is the same whether or not
// the appliance has networks; the routes it calls answer for that.
std::string console_html(std::string_view nonce);

}  // namespace varnholt::appliance
