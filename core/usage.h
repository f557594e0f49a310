// The usage printer and the packed usage texts and embedded scripts.
#pragma once

#include <optional>
#include <string>

#include "lib/messages.h"

inline constexpr const char* KORVANE_BANNER = "Korvane v1.32.0 (2020-10-12 23:47:18 UTC)";

// The usage text of the named applet, or none when the name is no applet or
// the packed texts cannot be unpacked.
std::optional<std::string> applet_usage_text(const char* name);
