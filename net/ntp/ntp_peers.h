// The state of ntpd: its peers with their sample filters, and the choice of
// the peer that the clock follows among them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/io/unique_fd.h"
#include "lib/net/socket_address.h"
#include "net/ntp/ntp_message.h"

inline constexpr unsigned NTP_FILTER_SIZE = 8;
inline constexpr int NTP_MIN_POLL_EXPONENT = 5;
inline constexpr int NTP_MAX_POLL_EXPONENT = 12;
inline constexpr int NTP_BIG_POLL_EXPONENT = 9;
inline constexpr double NTP_FREQUENCY_TOLERANCE = 1.5e-05;
inline constexpr double NTP_PRECISION = 0.002;
inline constexpr double NTP_MIN_DISPERSION = 0.01;
inline constexpr double NTP_MAX_ROOT_DISTANCE = 1.0;
inline constexpr std::uint8_t NTP_UNSYNCHRONISED_STRATUM = 16;

struct ntp_sample {
    double offset = 0;
    double receive_time = 0;
    double dispersion = 0;
};

struct ntp_peer {
    address_record address;
    std::string name;
    // The numeric text of the address, for messages.
    std::string dotted;
    const ntp_key* key = nullptr;
    // The query socket, open while a query is outstanding.
    unique_fd fd;
    std::uint8_t sample_index = 0;
    std::uint8_t last_status = 0;
    std::uint8_t last_stratum = 0;
    std::uint32_t last_refid = 0;
    std::uint8_t reach = 0;
    std::uint8_t resolve_failures = 0;
    double next_poll_time = 0;
    double query_time = 0;
    double last_raw_delay = 0;
    double last_reply_time = 0;
    double last_delay = 0;
    double last_root_delay = 0;
    double last_root_dispersion = 0;
    double peer_offset = 0;
    double peer_dispersion = 0;
    double peer_jitter = 0;
    std::array<ntp_sample, NTP_FILTER_SIZE> samples{};
    // The transmit timestamp of the outstanding query: random numbers from
    // the kernel that a reply must give back as its origin.
    ntp_timestamp query_stamp{};
};

using ntp_peer_list = std::vector<std::unique_ptr<ntp_peer>>;

// What the selection needs of the process-wide state.
struct ntp_selection_context {
    double now_time;
    int poll_exponent;
    int verbosity;
};

// The square root as ntpd has always taken it: one step of the fast
// reciprocal approximation, close enough for jitters.
double ntp_fast_square_root(double x);

// Recomputes the peer's offset, dispersion and jitter from its samples.
void filter_peer_samples(ntp_peer& peer, double now_time);

// The peer that the clock should follow, or null when none qualifies;
// `previous` keeps its place among the survivors when it is as good.
ntp_peer* select_ntp_peer(const ntp_peer_list& peers, const ntp_peer* previous,
                          const ntp_selection_context& context);
