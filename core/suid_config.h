// The set-uid configuration file, read when the program runs set-uid for a
// user other than root: per applet, who may run it and with which identity.
#pragma once

inline constexpr const char* SUID_CONFIG_PATH = "/etc/korvane.conf";

// Reads the file into the list of entries; a bad file is reported and ignored.
void read_suid_config();
// Applies the file's entry for the applet; false when it has none.
bool apply_suid_config_entry(int applet);
// Frees the list; nothing of the file is kept once the applet runs.
void free_suid_config();
