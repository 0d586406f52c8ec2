#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"

namespace ov::test {

// A PulseAudio daemon of the test's own, with one null sink ("ovnull", 48 kHz stereo float) and
// a native socket in a scratch folder; its runtime folder and HOME are in the same folder. The
// sink's monitor ("ovnull.monitor") is what the sink plays. Throws (with the log's tail) when the
// daemon does not answer.
class PulseServer {
public:
    PulseServer();

    std::string server() const { return "unix:" + socket_; }
    // The environment changes (for ChildProcess) under which PulseAudio's tools find this server.
    const std::vector<std::string>& environment() const { return env_; }
    const ScratchDir& dir() const { return dir_; }

    // The output of a PulseAudio tool run against this server.
    std::string tool(const std::string& arguments) const;

private:
    bool answers() const;

    ScratchDir dir_;
    std::string socket_;
    std::vector<std::string> env_;
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace ov::test
