// The sample filter of a peer and the selection among peers: candidates by
// root distance, the intersection of their correctness intervals, then
// clustering of the survivors.

#include "net/ntp/ntp_peers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "lib/base/messages.h"

namespace {

// The magic of the fast reciprocal square root for single precision.
constexpr std::uint32_t SQUARE_ROOT_MAGIC = 0x5f375a86;
// The clustering keeps at least this many survivors.
constexpr std::size_t MIN_CLUSTER_SURVIVORS = 3;
// The edge values when an intersection scan reaches no point.
constexpr double NO_LOW_EDGE = 512.0;
// A scan that reaches no point leaves 512 for low and -512 for high, a pair that fails the low <
// high test, so the search moves on to the next number of falsetickers.
constexpr double NO_HIGH_EDGE = -512.0;

// The values take part in the arithmetic: candidate_points multiplies them by the distance to
// place a point, and the two scans subtract or add them to count the intervals entered. Changing a
// sign breaks both.
enum point_type : int { LOWER_END = -1, MIDPOINT = 0, UPPER_END = 1 };

struct selection_point {
    ntp_peer* peer;
    int type;
    double value;
    double root_distance;
};

struct survivor {
    ntp_peer* peer;
    double metric;
};

// Bounds how wrong the peer's time may be, in seconds. The growth term adds 15 microseconds for
// each second since the last reply, so a silent peer gets worse by itself: 0.015 after 1000
// seconds.
double root_distance(const ntp_peer& peer, double now_time) {
    const double growth = NTP_FREQUENCY_TOLERANCE * (now_time - peer.last_reply_time);
    return std::max(NTP_MIN_DISPERSION, peer.last_root_delay + peer.last_delay) / 2 +
           peer.last_root_dispersion + peer.peer_dispersion + growth + peer.peer_jitter;
}

// A query shifts reach left and a recorded reply sets its lowest bit, so a candidate must have
// answered at least two of its last eight queries.
bool has_two_reach_bits(const ntp_peer& peer) {
    return std::popcount(peer.reach) >= 2;
}

std::vector<selection_point> candidate_points(const ntp_peer_list& peers,
                                              const ntp_selection_context& context) {
    std::vector<selection_point> points;
    points.reserve(3 * peers.size());
    // The limit rises with the poll interval, from 1.000015 at exponent 0 to 1.06144 at exponent
    // 12, to leave room for the growth that root_distance adds between two polls.
    const double limit =
        NTP_MAX_ROOT_DISTANCE + NTP_FREQUENCY_TOLERANCE * double(1u << context.poll_exponent);
    for (const auto& peer : peers) {
        if (!has_two_reach_bits(*peer))
            continue;
        const double distance = root_distance(*peer, context.now_time);
        if (distance > limit) {
            if (context.verbosity >= 3)
                report_info("peer %s unfit for selection: root distance %f too high, jitter:%f",
                            peer->dotted.c_str(), distance, peer->peer_jitter);
            continue;
        }
        for (int type : {LOWER_END, MIDPOINT, UPPER_END})
            points.push_back({peer.get(), type, peer->peer_offset + type * distance, distance});
    }
    // Both scans in intersect_candidates rely on ascending values; equal ones keep the order of
    // the peer list.
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.value < b.value; });
    return points;
}

struct interval {
    double low;
    double high;
};

// The interval in which the most candidates agree, allowing for fewer than
// half of them to be false; none when no such majority exists.
std::optional<interval> intersect_candidates(const std::vector<selection_point>& points) {
    const int candidates = int(points.size() / 3);
    // Example: offsets 0, 0.05 and 1, each with distance 0.1. With no falseticker three intervals
    // would have to overlap, and they don't. With one, two are needed: the upward scan stops at
    // -0.05, the downward scan passes the midpoint 1 and stops at 0.10. One midpoint outside is
    // allowed, so the result is -0.05 to 0.10.
    for (int falsetickers = 0; 2 * falsetickers < candidates; ++falsetickers) {
        const int needed = candidates - falsetickers;
        int midpoints = 0;
        double low = NO_LOW_EDGE;
        int count = 0;
        for (const selection_point& point : points) {
            count -= point.type;
            if (count >= needed) {
                low = point.value;
                break;
            }
            midpoints += point.type == MIDPOINT;
        }
        double high = NO_HIGH_EDGE;
        count = 0;
        for (auto point = points.rbegin(); point != points.rend(); ++point) {
            count += point->type;
            if (count >= needed) {
                high = point->value;
                break;
            }
            midpoints += point->type == MIDPOINT;
        }
        // A midpoint passed on the way to an edge is a peer whose own offset lies outside the
        // interval. More of those than the assumed falsetickers refutes the assumption.
        if (midpoints <= falsetickers && low < high)
            return interval{low, high};
    }
    return std::nullopt;
}

// Drops the survivor farthest from the others while that lowers the spread
// below the best jitter of a single peer.
void cluster_survivors(std::vector<survivor>& survivors) {
    while (survivors.size() > MIN_CLUSTER_SURVIVORS) {
        std::size_t outlier = 0;
        double largest = -1;
        double smallest_jitter = survivors[0].peer->peer_jitter;
        for (std::size_t i = 0; i < survivors.size(); ++i) {
            double sum = 0;
            for (const survivor& other : survivors) {
                const double difference = other.peer->peer_offset - survivors[i].peer->peer_offset;
                sum += difference * difference;
            }
            if (sum > largest) {
                largest = sum;
                outlier = i;
            }
            smallest_jitter = std::min(smallest_jitter, survivors[i].peer->peer_jitter);
        }
        const double selection_jitter = ntp_fast_square_root(largest / double(survivors.size()));
        // Once the steadiest peer's own jitter exceeds the spread between the survivors, dropping
        // another would not make the choice more precise.
        if (smallest_jitter > selection_jitter)
            break;
        // Erasing keeps the order by metric, so the first survivor is still the best of those
        // left.
        survivors.erase(survivors.begin() + std::ptrdiff_t(outlier));
    }
}

const char* selection_note(int verbosity) {
    return verbosity >= 3 ? ", no peer selected" : "";
}

} // namespace

// Halving the bits of the float and subtracting them from the magic gives a first guess of
// 1/sqrt(x); one Newton step refines it and the factor x turns it into the root. For 4 the guess
// is about 0.483 and the result about 1.997. Zero gives exactly 0, because x is a factor.
double ntp_fast_square_root(double x) {
    const float single = float(x);
    const std::uint32_t bits = SQUARE_ROOT_MAGIC - (std::bit_cast<std::uint32_t>(single) >> 1);
    const double a = double(std::bit_cast<float>(bits));
    return (1.5 - 0.5 * x * a * a) * a * x;
}

void filter_peer_samples(ntp_peer& peer, double now_time) {
    peer.peer_offset = peer.samples[peer.sample_index].offset;
    double dispersion = 0;
    double mean = 0;
    // The newest sample weighs 1/2, the one before it 1/4, down to 1/256. On a new peer the slots
    // still at dispersion 16 add about 1.94 after three replies and 0.94 after four, so it takes
    // at least four to come under the root distance limit.
    double weight = 0.5;
    for (unsigned i = 0; i < NTP_FILTER_SIZE; ++i) {
        // Adding the filter size before subtracting i keeps the unsigned index from wrapping below
        // zero.
        const ntp_sample& sample =
            peer.samples[(peer.sample_index + NTP_FILTER_SIZE - i) % NTP_FILTER_SIZE];
        const double age = now_time - sample.receive_time;
        dispersion += (sample.dispersion + age * NTP_FREQUENCY_TOLERANCE) * weight;
        weight /= 2;
        mean += sample.offset;
    }
    mean /= NTP_FILTER_SIZE;
    double squares = 0;
    for (const ntp_sample& sample : peer.samples)
        squares += (mean - sample.offset) * (mean - sample.offset);
    peer.peer_dispersion = dispersion;
    peer.peer_jitter = std::max(ntp_fast_square_root(squares / NTP_FILTER_SIZE), NTP_PRECISION);
}

ntp_peer* select_ntp_peer(const ntp_peer_list& peers, const ntp_peer* previous,
                          const ntp_selection_context& context) {
    const std::vector<selection_point> points = candidate_points(peers, context);
    if (points.size() < 3) {
        if (context.verbosity >= 3)
            report_info("no valid datapoints%s", selection_note(context.verbosity));
        return nullptr;
    }
    const auto agreed = intersect_candidates(points);
    if (!agreed) {
        const int candidates = int(points.size() / 3);
        if (context.verbosity >= 3)
            report_info("falsetickers:%d, candidates:%d%s", (candidates + 1) / 2, candidates,
                        selection_note(context.verbosity));
        return nullptr;
    }
    std::vector<survivor> survivors;
    for (const selection_point& point : points) {
        // A peer enters once for each of its points inside the interval, so it can appear up to
        // three times. The lower metric wins: stratum 2 at distance 0.9 (2.9) goes before stratum
        // 3 at 0.1 (3.1).
        if (point.value >= agreed->low && point.value <= agreed->high)
            survivors.push_back({point.peer, point.peer->last_stratum + point.root_distance});
    }
    if (survivors.empty()) {
        if (context.verbosity >= 3)
            report_info("survivors:%d%s", 0, selection_note(context.verbosity));
        return nullptr;
    }
    std::stable_sort(survivors.begin(), survivors.end(),
                     [](const auto& a, const auto& b) { return a.metric < b.metric; });
    cluster_survivors(survivors);
    ntp_peer* chosen = survivors[0].peer;
    for (std::size_t i = 1; i < survivors.size(); ++i) {
        // Staying with the previous peer avoids hopping between equals. A null previous matches no
        // survivor, so it is not dereferenced.
        if (survivors[i].peer == previous && previous->last_stratum <= chosen->last_stratum)
            return survivors[i].peer;
    }
    return chosen;
}
