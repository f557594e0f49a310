// The set-uid configuration file.

#include "core/suid_config.h"

void read_suid_config() {}

bool apply_suid_config_entry(int) {
    return false;
}

void free_suid_config() {}
