// How the dialogs name the site that asks: the request's origin rendered so that it cannot pass
// for another site's, and the lines that carry it in the selection dialog and the PIN prompt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace origin_display {

// The host name as a person should read it: its Unicode form when every internationalised label
// passes the look-alike rule (docs/decisions.md), else its ASCII (punycode) form. An ASCII name
// that is not a valid internationalised name is returned as it is.
std::string DisplayHost(std::string_view ascii_host);

// "scheme://host[:port]" with the host as DisplayHost gives it. Anything that is not such an
// origin is shown with every byte outside printable ASCII escaped (%XX), so it cannot imitate
// anything but an ASCII text.
std::string DisplayOrigin(std::string_view origin);

// "https://sign.example.com is asking to use your certificate" in the UI language (1033 or 2052),
// for the current request's origin; empty when the request carried none.
std::string CertificateRequestLine(uint16_t language);
// "… is asking to sign with the key on “TOKEN”"; empty when the request carried no origin.
std::string KeyRequestLine(uint16_t language, std::string_view token_name);

}  // namespace origin_display
