// The shortest edit between two sequences of line numbers (equal numbers are
// equal lines), found by the O(ND) difference algorithm with linear space:
// each half of the edit is searched from both ends for its middle snake.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct line_edit {
    // changed_a[i]: line i of the first sequence is deleted; changed_b[j]:
    // line j of the second is inserted.
    std::vector<bool> changed_a;
    std::vector<bool> changed_b;
};

// minimal: no bound on the search; without it, a search that grows too
// expensive settles for a good split instead of the best one, so the work
// stays near linear on very different inputs.
line_edit find_line_edit(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                         bool minimal);
