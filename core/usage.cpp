// The usage printer and the packed usage texts and embedded scripts.

#include "core/usage.h"

#include <unistd.h>

#include "core/applet_tables.h"
#include "core/dispatch.h"
#include "lib/checked_calls.h"
#include "lib/messages.h"

std::optional<std::string> applet_usage_text(const char*) {
    return std::nullopt;
}

void show_usage_and_exit() {
    const std::optional<std::string> text = applet_usage_text(current_applet_name);
    if (!text)
        fatal_exit();
    std::string out = KORVANE_BANNER;
    out += " multi-call binary.\n\nUsage: ";
    out += current_applet_name;
    if (!text->empty()) {
        if ((*text)[0] != '\n')
            out += ' ';
        out += *text;
    }
    out += '\n';
    flush_all_streams();
    write_all(STDERR_FILENO, out.data(), out.size());
    fatal_exit();
}
