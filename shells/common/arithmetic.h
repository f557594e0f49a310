// The shell arithmetic evaluator shared by both shells: 64-bit signed
// integers, the C operator set with "**", variables read and assigned through
// the caller's routines, errors returned as texts.
#pragma once

#include <cstdint>
#include <string>

struct arith_name;

struct arith_context {
    const char* error; // NULL when none; set by the evaluator
    // The value text of a variable, or NULL when unset.
    const char* (*lookup)(void* data, const char* name);
    void (*assign)(void* data, const char* name, const char* value);
    void* data;
    const arith_name* evaluating; // names whose values are being evaluated
};

// Evaluates text; on error sets context.error and returns -1.
std::int64_t evaluate_arithmetic(arith_context& context, const char* text);
