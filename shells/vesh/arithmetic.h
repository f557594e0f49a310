// The second shell's side of the shared arithmetic evaluator: variables are
// read and assigned through the shell's own store.
#pragma once

#include <optional>
#include <string>

// The value of an expression; nullopt after the evaluator's message was
// reported as a shell error.
std::optional<long long> evaluate_shell_arithmetic(const std::string& expression);
