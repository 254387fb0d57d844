/*
 * Builds the two strings a window's page starts from: its address, with the view and settings as
 * query parameters, and a script that sets a frozen global object with the token and label. Values
 * get the escaping of the place they land in, percent escapes or a quoted literal.
 */
#include "desktop/bridge/window_address.h"

#include <string_view>

#include "desktop/bridge/bridge_server.h"
#include "internal/base/json.h"

namespace quorel::desktop {
namespace {

// Everything but the unreserved characters of an address is escaped.
std::string EscapeQueryValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : v) {
    // Unsigned, so that bytes from 0x80 up give indexes 0 to 15 below: the UTF-8 bytes D0 B6
    // become "%D0%B6".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Written as a JSON string, quotes included, which also serves as a JavaScript literal.
std::string JsString(std::string_view s) {
  base::JsonWriter w;
  w.String(s);
  return w.Take();
}

}  // namespace

std::string WindowAddress(const std::string& origin, const std::string& window,
                          const std::string& effects, const std::string& lang,
                          bool preview_welcome) {
  // Every window name other than "main" gets the welcome view.
  std::string url = origin + "/?view=" + (window == "main" ? "main" : "welcome");
  if (window != "main") {
    url += "&fx=" + EscapeQueryValue(effects) + "&lang=" + EscapeQueryValue(lang);
  }
  url += "&env=" + std::string(kDesktopMarker) + "&window=" + window;
  if (window != "main" && preview_welcome) url += "&preview=welcome";
  return url;
}

std::string BridgeScript(const std::string& origin, const std::string& token,
                         const std::string& label) {
  return "if (window.location.origin === " + JsString(origin) +
         ") { window.__QUOREL_BRIDGE__ = Object.freeze({token: " + JsString(token) +
         ", window: " + JsString(label) + "}); }";
}

}  // namespace quorel::desktop
