// Arithmetic for $(( )) and substring bounds. The full expression language
// is the evaluator shared by both shells; until it is linked here this
// bridge accepts a (signed) decimal number or a variable holding one and
// reports anything else as an error.
#pragma once

#include <optional>
#include <string>

// The value of an expression; nullopt after a reported error.
std::optional<long long> evaluate_arithmetic(const std::string& expression);
