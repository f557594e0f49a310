// The O(ND) difference algorithm with linear space.

#include "editors/diff/line_match.h"

#include <algorithm>
#include <climits>
#include <cstddef>

namespace {

// Below this many rounds a search always finds the true middle snake.
constexpr std::ptrdiff_t MINIMUM_SEARCH_COST = 4096;

// A position between lines: x lines of a and y lines of b lie before it. Its diagonal is x - y.
struct split_point {
    std::ptrdiff_t x;
    std::ptrdiff_t y;
};

// compare() narrows a box of both sequences and asks find_middle_snake() where to cut it. All
// recursion levels share the two diagonal arrays: a search seeds what it reads and returns its
// split by value, so nothing in them need survive a nested call.
struct edit_search {
    std::span<const std::uint32_t> a;
    std::span<const std::uint32_t> b;
    line_edit edit;
    // The furthest x reached on each diagonal k = x - y, forward and
    // backward; indexed by k + offset.
    std::vector<std::ptrdiff_t> forward;
    std::vector<std::ptrdiff_t> backward;
    std::ptrdiff_t offset = 0;
    std::ptrdiff_t too_expensive = PTRDIFF_MAX;

    std::ptrdiff_t& fd(std::ptrdiff_t k) { return forward[k + offset]; }
    std::ptrdiff_t& bd(std::ptrdiff_t k) { return backward[k + offset]; }

    split_point find_middle_snake(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff,
                                  std::ptrdiff_t ylim);
    split_point settle_for_good_split(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff,
                                      std::ptrdiff_t ylim, std::ptrdiff_t fmin, std::ptrdiff_t fmax,
                                      std::ptrdiff_t bmin, std::ptrdiff_t bmax);
    void compare(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff,
                 std::ptrdiff_t ylim);
};

// Searches from (xoff, yoff) forward and from (xlim, ylim) backward, one
// more difference each round, until the two paths meet: the point where
// they do splits the edit into two halves of about equal cost.
split_point edit_search::find_middle_snake(std::ptrdiff_t xoff, std::ptrdiff_t xlim,
                                           std::ptrdiff_t yoff, std::ptrdiff_t ylim) {
    // Diagonals outside dmin..dmax miss the box.
    const std::ptrdiff_t dmin = xoff - ylim, dmax = xlim - yoff;
    const std::ptrdiff_t fmid = xoff - yoff, bmid = xlim - ylim;
    // Each round moves a search to diagonals of the other parity. If the two start diagonals
    // differ by an odd number, the paths can only meet in the forward pass, otherwise only in the
    // backward one.
    const bool odd = ((fmid - bmid) & 1) != 0;
    std::ptrdiff_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    for (std::ptrdiff_t cost = 1;; ++cost) {
        // The range grows by one diagonal at each end, and the -1 just past it can never win the
        // comparison below. At the edge of the box it shrinks instead, which keeps the parity
        // right.
        if (fmin > dmin)
            fd(--fmin - 1) = -1;
        else
            ++fmin;
        if (fmax < dmax)
            fd(++fmax + 1) = -1;
        else
            --fmax;
        for (std::ptrdiff_t d = fmax; d >= fmin; d -= 2) {
            // Both neighbours still hold the last round's values, since this round writes only
            // every other diagonal.
            const std::ptrdiff_t low = fd(d - 1), high = fd(d + 1);
            // low + 1 deletes a line of a, high inserts a line of b. The step may land just past
            // the box, so the loop below checks both limits before it reads.
            std::ptrdiff_t x = low >= high ? low + 1 : high;
            std::ptrdiff_t y = x - d;
            while (x < xlim && y < ylim && a[x] == b[y])
                ++x, ++y;
            fd(d) = x;
            // Entries of the other search outside its current range are stale, hence the range
            // test before bd(d) is read.
            if (odd && bmin <= d && d <= bmax && bd(d) <= x)
                return {x, y};
        }
        // The mirror image: the backward search wants the smallest x, so its sentinel is the
        // largest value.
        if (bmin > dmin)
            bd(--bmin - 1) = PTRDIFF_MAX;
        else
            ++bmin;
        if (bmax < dmax)
            bd(++bmax + 1) = PTRDIFF_MAX;
        else
            --bmax;
        for (std::ptrdiff_t d = bmax; d >= bmin; d -= 2) {
            const std::ptrdiff_t low = bd(d - 1), high = bd(d + 1);
            std::ptrdiff_t x = low < high ? low : high - 1;
            std::ptrdiff_t y = x - d;
            while (x > xoff && y > yoff && a[x - 1] == b[y - 1])
                --x, --y;
            bd(d) = x;
            if (!odd && fmin <= d && d <= fmax && x <= fd(d))
                return {x, y};
        }
        if (cost >= too_expensive)
            return settle_for_good_split(xoff, xlim, yoff, ylim, fmin, fmax, bmin, bmax);
    }
}

// The furthest-reaching point of either search, measured by how much of the
// two sequences it has consumed.
split_point edit_search::settle_for_good_split(std::ptrdiff_t xoff, std::ptrdiff_t xlim,
                                               std::ptrdiff_t yoff, std::ptrdiff_t ylim,
                                               std::ptrdiff_t fmin, std::ptrdiff_t fmax,
                                               std::ptrdiff_t bmin, std::ptrdiff_t bmax) {
    std::ptrdiff_t forward_best = -1, forward_x = xoff;
    for (std::ptrdiff_t d = fmax; d >= fmin; d -= 2) {
        // A step may have overshot the box, so the point is pulled back along its own diagonal:
        // with ylim 10, d 3 and x 15, y would be 12, and the point becomes (13, 10).
        std::ptrdiff_t x = std::min(fd(d), xlim);
        std::ptrdiff_t y = x - d;
        if (y > ylim) {
            x = ylim + d;
            y = ylim;
        }
        if (x + y > forward_best) {
            forward_best = x + y;
            forward_x = x;
        }
    }
    std::ptrdiff_t backward_best = PTRDIFF_MAX, backward_x = xlim;
    for (std::ptrdiff_t d = bmax; d >= bmin; d -= 2) {
        std::ptrdiff_t x = std::max(xoff, bd(d));
        std::ptrdiff_t y = x - d;
        if (y < yoff) {
            x = yoff + d;
            y = yoff;
        }
        if (x + y < backward_best) {
            backward_best = x + y;
            backward_x = x;
        }
    }
    // Compares lines consumed from each end. In a box of 100 by 100, a forward sum of 90 beats a
    // backward sum of 120, which has consumed only 80.
    if ((xlim + ylim) - backward_best < forward_best - (xoff + yoff))
        return {forward_x, forward_best - forward_x};
    return {backward_x, backward_best - backward_x};
}

// Marks the changes in the half-open box [xoff, xlim) by [yoff, ylim). Trimming equal ends first
// matters: if both sides are still non-empty, at least two changes remain, so a middle snake
// leaves work in both halves and the loop advances.
void edit_search::compare(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff,
                          std::ptrdiff_t ylim) {
    for (;;) {
        while (xoff < xlim && yoff < ylim && a[xoff] == b[yoff])
            ++xoff, ++yoff;
        while (xlim > xoff && ylim > yoff && a[xlim - 1] == b[ylim - 1])
            --xlim, --ylim;
        if (xoff == xlim) {
            for (std::ptrdiff_t y = yoff; y < ylim; ++y)
                edit.changed_b[y] = true;
            return;
        }
        // For 1 2 3 against 1 3, trimming leaves only index 1 of a, which is marked here as
        // deleted.
        if (yoff == ylim) {
            for (std::ptrdiff_t x = xoff; x < xlim; ++x)
                edit.changed_a[x] = true;
            return;
        }
        const split_point middle = find_middle_snake(xoff, xlim, yoff, ylim);
        // The smaller half recurses, the larger continues here, so the
        // depth stays logarithmic.
        if ((middle.x - xoff) + (middle.y - yoff) < (xlim - middle.x) + (ylim - middle.y)) {
            compare(xoff, middle.x, yoff, middle.y);
            xoff = middle.x;
            yoff = middle.y;
        } else {
            compare(middle.x, xlim, middle.y, ylim);
            xlim = middle.x;
            ylim = middle.y;
        }
    }
}

// The lines of one sequence that occur in the other; the rest can be in no
// common subsequence, so they are changed without being searched.
std::vector<std::uint32_t> lines_with_match(std::span<const std::uint32_t> lines,
                                            const std::vector<bool>& present,
                                            std::vector<std::size_t>& positions,
                                            std::vector<bool>& changed) {
    // kept and positions grow in step, so positions[i] is the original index of kept[i].
    std::vector<std::uint32_t> kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (present[lines[i]]) {
            kept.push_back(lines[i]);
            positions.push_back(i);
        } else {
            changed[i] = true;
        }
    }
    return kept;
}

std::vector<bool> present_in(std::span<const std::uint32_t> lines, std::uint32_t largest) {
    // Widened before adding one, so the largest 32-bit number does not wrap to an empty table.
    std::vector<bool> present(static_cast<std::size_t>(largest) + 1, false);
    for (const std::uint32_t line : lines)
        present[line] = true;
    return present;
}

} // namespace

// Lines without a counterpart are marked first, and only the rest are searched. For {1, 2, 3} and
// {2, 4} both kept lists are {2}, so 1 and 3 are deleted and 4 is inserted without a search.
line_edit find_line_edit(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                         bool minimal) {
    line_edit edit;
    edit.changed_a.assign(a.size(), false);
    edit.changed_b.assign(b.size(), false);
    // Taken over both inputs, because each one's numbers index the table built from the other.
    std::uint32_t largest = 0;
    for (const auto lines : {a, b})
        for (const std::uint32_t line : lines)
            largest = std::max(largest, line);
    std::vector<std::size_t> positions_a, positions_b;
    const std::vector<std::uint32_t> kept_a =
        lines_with_match(a, present_in(b, largest), positions_a, edit.changed_a);
    const std::vector<std::uint32_t> kept_b =
        lines_with_match(b, present_in(a, largest), positions_b, edit.changed_b);

    // The search only views kept_a and kept_b, so they must outlive it.
    edit_search search{kept_a, kept_b, {}, {}, {}, 0, PTRDIFF_MAX};
    search.edit.changed_a.assign(kept_a.size(), false);
    search.edit.changed_b.assign(kept_b.size(), false);
    // Diagonals run from -|b| to |a|, plus a sentinel slot at each end. With 3 and 2 kept lines
    // that is -3 to 4: 8 slots, and an offset of 3 maps -3 to index 0.
    const std::size_t diagonals = kept_a.size() + kept_b.size() + 3;
    search.forward.assign(diagonals, 0);
    search.backward.assign(diagonals, 0);
    search.offset = static_cast<std::ptrdiff_t>(kept_b.size()) + 1;
    if (!minimal) {
        std::ptrdiff_t cost = 1;
        // Doubles once per base-4 digit, giving a power of two near the square root: 1000
        // diagonals take five steps and give 32. The minimum therefore holds until there are 4^12
        // diagonals.
        for (std::size_t n = diagonals; n != 0; n >>= 2)
            cost <<= 1;
        search.too_expensive = std::max(MINIMUM_SEARCH_COST, cost);
    }
    search.compare(0, static_cast<std::ptrdiff_t>(kept_a.size()), 0,
                   static_cast<std::ptrdiff_t>(kept_b.size()));
    // Flags of the reduced sequences are carried back to original line indices, adding to those
    // set during filtering.
    for (std::size_t i = 0; i < kept_a.size(); ++i)
        if (search.edit.changed_a[i])
            edit.changed_a[positions_a[i]] = true;
    for (std::size_t j = 0; j < kept_b.size(); ++j)
        if (search.edit.changed_b[j])
            edit.changed_b[positions_b[j]] = true;
    return edit;
}
