// Closed-loop request/reply load over a set of client connections.
#include "closed_loop.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace kobench {

namespace {

using Clock = std::chrono::steady_clock;

// One counted round trip. Its end time is kept because the end of the window isn't known yet when
// the trip is recorded; trips that finish too late are dropped after the threads have joined.
struct Trip {
    Clock::time_point end;
    double latencyUs;
};

}  // namespace

bool roundTrip(ClientConnection &client, Bytes *reply) {
    return sendAll(client.socket.get(), client.request) && readFrame(client.socket.get(), reply);
}

RoundTrips runClosedLoop(std::vector<ClientConnection> &clients, std::chrono::duration<double> warmup,
                         std::chrono::duration<double> window) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, measuring{false}, stop{false}, failed{false};
    // Sized before any thread starts and never resized, so each thread appends to its own element
    // without a lock. The results are read only after the joins.
    std::vector<std::vector<Trip>> trips(clients.size());
    std::vector<std::thread> threads;
    threads.reserve(clients.size());
    for (std::size_t c = 0; c < clients.size(); ++c) {
        threads.emplace_back([&, c] {
            ClientConnection &client = clients[c];
            std::vector<Trip> &mine = trips[c];
            mine.reserve(1 << 16);
            Bytes reply;
            // Checking in before waiting for go lets all clients start together, so the warmup
            // doesn't include thread creation.
            ++ready;
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            while (!stop.load(std::memory_order_acquire)) {
                // Read before begin is taken: a trip begun during warmup stays uncounted even if
                // it ends inside the window. Since windowStart is taken before measuring is set, a
                // counted trip cannot begin before the window.
                bool counted = measuring.load(std::memory_order_acquire);
                Clock::time_point begin = Clock::now();
                if (!roundTrip(client, &reply)) {
                    failed = true;
                    return;
                }
                Clock::time_point end = Clock::now();
                if (counted) mine.push_back({end, std::chrono::duration<double, std::micro>(end - begin).count()});
            }
        });
    }
    while (ready.load() < static_cast<int>(clients.size())) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(warmup);
    Clock::time_point windowStart = Clock::now();
    measuring.store(true, std::memory_order_release);
    std::this_thread::sleep_for(window);
    Clock::time_point windowEnd = Clock::now();
    // The flag is checked only between round trips, so each join waits for the reply its client is
    // still expecting.
    stop.store(true, std::memory_order_release);
    for (std::thread &thread : threads) thread.join();

    RoundTrips result;
    result.failed = failed.load();
    result.seconds = std::chrono::duration<double>(windowEnd - windowStart).count();
    for (const std::vector<Trip> &mine : trips) {
        std::size_t counted = 0;
        // A trip in flight when the window closed was still recorded by its thread, so it is
        // filtered out here.
        for (const Trip &trip : mine)
            if (trip.end <= windowEnd) {
                result.latenciesUs.push_back(trip.latencyUs);
                ++counted;
            }
        result.perClient.push_back(counted);
    }
    return result;
}

Figures summarise(RoundTrips trips) {
    Figures figures;
    std::vector<double> &latencies = trips.latenciesUs;
    if (latencies.empty() || trips.seconds <= 0) return figures;
    std::sort(latencies.begin(), latencies.end());
    figures.medianUs = latencies[latencies.size() / 2];
    // With 200 sorted latencies this picks index 198; with 50 it picks index 49, the largest.
    figures.p99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    figures.perSecond = static_cast<double>(latencies.size()) / trips.seconds;
    // Clients with 80 and 100 trips give 0.8. A client without trips still has its zero entry,
    // which brings the figure down to 0.
    auto [least, most] = std::minmax_element(trips.perClient.begin(), trips.perClient.end());
    if (most != trips.perClient.end() && *most > 0)
        figures.fairness = static_cast<double>(*least) / static_cast<double>(*most);
    return figures;
}

}  // namespace kobench
