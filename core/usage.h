// The usage printer and the packed usage texts and embedded scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/messages.h"

inline constexpr const char* KORVANE_BANNER = "Korvane v1.32.0 (2020-10-12 23:47:18 UTC)";

// show_usage_and_exit (lib/base/messages.h) is defined here: an applet whose text
// begins with the no-help mark gets "No help available" in place of the usage
// line, and when no text can be had at all nothing is printed.

// What show_usage_and_exit prints for the named applet and its usage text.
std::string format_usage_screen(const char* name, std::string_view text);

// The usage text of the named applet, or none when the name is no applet or
// the packed texts cannot be unpacked.
std::optional<std::string> applet_usage_text(const char* name);

// The number of the embedded script that the named applet runs (0 for mim,
// 1 for nologin), or -1.
int find_script_index(const char* name);
// The text of embedded script n, unpacked on each call; none when n is no
// script or the scripts cannot be unpacked.
std::optional<std::string> script_text_by_index(int n);
