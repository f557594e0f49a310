// Printing a file with numbered lines, for cat and nl.
#pragma once

// How print_file_numbered numbers; next_number carries on into the next file.
struct numbering_settings {
    int width;
    int next_number;
    int increment;
    const char* separator;
    // Printed in place of a line that is not numbered.
    const char* unnumbered_text;
    // Whether the line itself follows unnumbered_text (as nl pads its lines).
    bool unnumbered_keeps_line;
    bool number_all_lines;
    bool number_nonempty_lines;
};

// Prints the file ("-" is standard input) line by line: a numbered line as the
// number right-aligned in width, the separator, the line and a newline; any
// other line as the unnumbered text (then the line and a newline when
// unnumbered_keeps_line). Returns 1 when the file could not be opened or
// read, after reporting it, else 0.
int print_file_numbered(numbering_settings& settings, const char* path);
