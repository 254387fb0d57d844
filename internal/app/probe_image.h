#pragma once
// The picture that checks recognition end to end: the digits "7391" in black
// on white, drawn with FreeType from the regular DejaVu Sans face at 120
// pixels per em with a margin of 60 pixels, as PNG. Thread-safe.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::app {

inline constexpr std::string_view kProbeExpected = "7391";
inline constexpr std::string_view kProbeFontPath =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The PNG bytes. Error "vision probe: разбор встроенного шрифта: <cause>" when
// the face cannot be loaded; an encoder error otherwise.
base::Result<std::string> ProbeImage(std::string_view font_path = kProbeFontPath);

// Whether the ASCII digits of `answer`, in order, hold `expected` as a
// contiguous run: "7 3 9 1" matches, "7931" does not.
bool ProbeMatched(std::string_view answer, std::string_view expected);

}  // namespace quorel::app
