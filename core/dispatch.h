// The multi-call dispatcher: from the name the program was started under to
// the applet's entry and the exit with its status.
#pragma once

#include <cstdint>

inline constexpr const char* PRODUCT_NAME = "korvane";

// The real uid, read once at start-up.
extern std::uint32_t cached_real_uid;

[[noreturn]] void program_main(int argc, char** argv);
// A name that begins with the product name goes to the product command;
// any other is looked up and run, or reported with status 127.
[[noreturn]] void run_applet_by_name(const char* name, char** argv);
// The applet number 0..APPLET_COUNT-1 of the name, or -1.
int find_applet_index(const char* name);
[[noreturn]] void run_applet_by_index(int applet, const char* name, char** argv);
// The product command, run under the program's own name.
[[noreturn]] void run_product_command(const char* name, char** argv);

// The name of applet n within applet_name_table.
const char* applet_name_of(int applet);
