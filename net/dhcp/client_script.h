// What the two DHCP clients share: running the script that configures the
// interface, with the lease's values in its environment for that run only,
// and going to the background once a lease is held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct dhcp_option_row;

inline constexpr const char* DHCP_CLIENT_DEFAULT_SCRIPT = "/usr/share/varelc/default.script";

// The code of an option that -O names: a number below 255, or a name of the
// table (an unknown name is fatal).
std::uint8_t requested_option_code(const char* text, const dhcp_option_row* table,
                                   const char* names);

// Runs "SCRIPT COMMAND" and waits for it, with each "NAME=VALUE" of the
// variables set for the run and removed after it; the script's status is
// not looked at. Returns the milliseconds the run took.
unsigned long run_client_script(const char* script, const char* command,
                                const std::vector<std::string>& variables);

// Detaches from the terminal and the caller, stops writing diagnostics to
// standard error and writes the pid file again with the new process id.
void client_to_background(const char* pidfile);
