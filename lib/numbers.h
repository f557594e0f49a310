// Checked number parsing and number formatting.
#pragma once

// A decimal integer in 0..2147483647; anything else is fatal.
int text_to_nonnegative_int_or_die(const char* text);
