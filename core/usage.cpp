// The usage printer and the packed usage texts and embedded scripts.

#include "core/usage.h"

#include <cstring>
#include <span>
#include <string_view>
#include <unistd.h>

#include "archive/codecs/bunzip2.h"
#include "core/applet_tables.h"
#include "core/dispatch.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"

namespace {

// First byte of a usage text that stands for no help; format_usage_screen tests only this byte and
// drops whatever follows it.
constexpr char NO_HELP_MARK = '\x01';

// Text number n of a block of NUL-separated texts, or none when the block
// holds fewer.
std::optional<std::string> nth_text(const std::string& block, int n) {
    std::size_t start = 0;
    for (; n > 0; --n) {
        start = block.find('\0', start);
        if (start == std::string::npos)
            return std::nullopt;
        ++start;
    }
    const std::size_t end = block.find('\0', start);
    if (end == std::string::npos)
        return std::nullopt;
    return block.substr(start, end - start);
}

} // namespace

// The applet number doubles as the position in the unpacked block, so the usage texts must stay in
// applet-number order. The whole block is unpacked for a single text.
std::optional<std::string> applet_usage_text(const char* name) {
    const int applet = find_applet_index(name);
    if (applet < 0)
        return std::nullopt;
    const std::optional<std::string> texts =
        bunzip2_from_memory(std::span(packed_usage_texts), UNPACKED_USAGE_SIZE);
    if (!texts)
        return std::nullopt;
    return nth_text(*texts, applet);
}

int find_script_index(const char* name) {
    const char* script = script_name_table;
    for (int n = 0; n < SCRIPT_COUNT; ++n) {
        if (std::strcmp(script, name) == 0)
            return n;
        // Names lie end to end, so the step is the length plus the NUL.
        script += std::strlen(script) + 1;
    }
    return -1;
}

std::optional<std::string> script_text_by_index(int n) {
    if (n < 0 || n >= SCRIPT_COUNT)
        return std::nullopt;
    const std::optional<std::string> texts =
        bunzip2_from_memory(std::span(packed_script_texts), UNPACKED_SCRIPTS_SIZE);
    if (!texts)
        return std::nullopt;
    return nth_text(*texts, n);
}

std::string format_usage_screen(const char* name, std::string_view text) {
    std::string out = KORVANE_BANNER;
    out += " multi-call binary.\n";
    if (!text.empty() && text[0] == NO_HELP_MARK)
        return out + "\nNo help available\n";
    out += "\nUsage: ";
    out += name;
    if (!text.empty()) {
        // A text starting with a newline gets no space, which would otherwise trail after the
        // name: "[FILE]" for cat gives "Usage: cat [FILE]".
        if (text[0] != '\n')
            out += ' ';
        out += text;
    }
    out += '\n';
    return out;
}

void show_usage_and_exit() {
    const std::optional<std::string> text = applet_usage_text(current_applet_name);
    if (!text)
        fatal_exit();
    const std::string out = format_usage_screen(current_applet_name, *text);
    // The screen goes straight to the descriptor, past stdio, so output still buffered must be
    // flushed first to come out ahead of it.
    flush_all_streams();
    write_all(STDERR_FILENO, out.data(), out.size());
    fatal_exit();
}
