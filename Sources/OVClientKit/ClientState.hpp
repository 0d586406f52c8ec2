#pragma once

#include <cstddef>

namespace ov {

// Where a viewer's session stands. ClientSession::enter() is the only writer of the state and
// checks every move against the table below; any other move is a programming error.
//
//   signaling      -> checking        the host found by its ID sent its candidates: paths are probed
//                  -> handshaking     a host at a known address
//   checking       -> handshaking     a path was picked
//   handshaking    -> authenticating  the host's hello proved its key
//   authenticating -> streaming       the host let us in
//   streaming      -> handshaking     a host at a known address, again after the link fell silent
//   any state      -> signaling       a failure to be retried (the wait for the retry is spent in
//                                     signaling), a new attempt to find a host by ID, the end
enum class ClientState { signaling, checking, handshaking, authenticating, streaming };

constexpr std::size_t clientStateCount = 5;

// The allowed moves, from the row's state to the column's.
constexpr bool clientStateMoves[clientStateCount][clientStateCount] = {
    //                     signaling  checking  handshaking  authenticating  streaming
    /* signaling      */ {true,      true,     true,        false,          false},
    /* checking       */ {true,      false,    true,        false,          false},
    /* handshaking    */ {true,      false,    false,       true,           false},
    /* authenticating */ {true,      false,    false,       false,          true},
    /* streaming      */ {true,      false,    true,        false,          false},
};

constexpr bool allowedMove(ClientState from, ClientState to) {
    return clientStateMoves[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

constexpr const char* stateName(ClientState state) {
    switch (state) {
    case ClientState::signaling: return "signaling";
    case ClientState::checking: return "checking";
    case ClientState::handshaking: return "handshaking";
    case ClientState::authenticating: return "authenticating";
    case ClientState::streaming: return "streaming";
    }
    return "?";
}

} // namespace ov
