// A password typed at a prompt, wiped from memory when its owner goes.

#pragma once

#include <optional>
#include <string>

#include "lib/accounts/password_hash.h"

struct secret {
    std::optional<std::string> text;
    ~secret() {
        if (text)
            wipe_password(*text);
    }
};
