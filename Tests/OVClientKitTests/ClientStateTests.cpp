#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "OVClientKit/ClientState.hpp"

using namespace ov;

namespace {

constexpr ClientState allStates[] = {ClientState::signaling, ClientState::checking, ClientState::handshaking,
                                     ClientState::authenticating, ClientState::streaming};
static_assert(std::size(allStates) == clientStateCount);

// The states reachable from `from` by moves of the table, `from` included.
std::vector<bool> reachableFrom(ClientState from) {
    std::vector<bool> reached(clientStateCount, false);
    std::vector<ClientState> open{from};
    reached[static_cast<std::size_t>(from)] = true;
    while (!open.empty()) {
        const ClientState state = open.back();
        open.pop_back();
        for (const auto next : allStates)
            if (allowedMove(state, next) && !reached[static_cast<std::size_t>(next)]) {
                reached[static_cast<std::size_t>(next)] = true;
                open.push_back(next);
            }
    }
    return reached;
}

} // namespace

TEST(ClientStateTable, EveryStateIsReachedFromTheFirstAndEveryStateCanGoBackToIt) {
    const auto reached = reachableFrom(ClientState::signaling);
    for (const auto state : allStates) {
        EXPECT_TRUE(reached[static_cast<std::size_t>(state)]) << stateName(state);
        // A failure anywhere is retried from signaling, and stop() ends a session there.
        EXPECT_TRUE(allowedMove(state, ClientState::signaling)) << stateName(state);
    }
}

struct EntryCase {
    ClientState state;
    ClientState onlyFrom;
};

TEST(ClientStateTable, TheStreamIsReachedOnlyThroughTheHostKeyCheckAndTheSignIn) {
    const EntryCase cases[] = {
        {ClientState::streaming, ClientState::authenticating},
        {ClientState::authenticating, ClientState::handshaking},
        {ClientState::checking, ClientState::signaling},
    };
    for (const auto& c : cases)
        for (const auto from : allStates)
            EXPECT_EQ(allowedMove(from, c.state), from == c.onlyFrom)
                << stateName(from) << " -> " << stateName(c.state);
}
