// Closed-loop request/reply load: every client sends one request frame and
// waits for one reply frame before sending the next; latency of each round
// trip and the request rate over a fixed measuring window.
#pragma once

#include <chrono>
#include <vector>

#include "loopback.h"

namespace kobench {

// A connected client and the request it repeats.
struct ClientConnection {
    Socket socket;
    Bytes request;
};

struct RoundTrips {
    std::vector<double> latenciesUs;  // round trips that began and ended inside the window
    std::vector<std::size_t> perClient;  // how many of them each client made
    double seconds = 0;               // length of the window
    bool failed = false;              // a client's connection failed or timed out
};

// Runs every client on its own thread: warmup round trips first, then a
// window of measured ones. Only round trips that start and end inside the
// window count.
RoundTrips runClosedLoop(std::vector<ClientConnection> &clients, std::chrono::duration<double> warmup,
                         std::chrono::duration<double> window);

// One round trip on a client (for setting up and checking a scenario);
// false when no reply arrived.
bool roundTrip(ClientConnection &client, Bytes *reply);

struct Figures {
    double medianUs = 0;
    double p99Us = 0;
    double perSecond = 0;
    // Round trips of the least served client over those of the most served
    // one: 1 when every client got the same share, near 0 when some starved.
    double fairness = 0;
};

// Median and 99th percentile latency and requests per second; zeros when
// nothing was measured.
Figures summarise(RoundTrips trips);

}  // namespace kobench
