// Parse trees of the POSIX shell written back as command text, for the job
// table.
#pragma once

#include <string>

#include "shells/ash/parser.h"

namespace ash {

// Appends the tree (a word) as command text to out.
void render_command(const node* tree, std::string& out);
void render_word(const word* w, std::string& out);

} // namespace ash
