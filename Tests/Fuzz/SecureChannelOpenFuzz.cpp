// SecureChannel::open on arbitrary datagrams must refuse them without crashing, and sealing the
// same bytes must always open on the other end.
#include <cstdlib>

#include "OVCore/SecureChannel.hpp"

using namespace ov;

namespace {
crypto::Key32 filled(std::uint8_t v) {
    crypto::Key32 k;
    k.fill(v);
    return k;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static SecureChannel client(filled(1), filled(2));
    static SecureChannel host(filled(2), filled(1));
    ByteView input(data, size);

    if (auto plain = host.open(input); plain && plain->size() + SecureChannel::overhead != size) std::abort();

    Bytes sealed = client.seal(input);
    auto back = host.open(sealed);
    if (!back || !std::equal(back->begin(), back->end(), input.begin(), input.end())) std::abort();
    if (host.open(sealed)) std::abort(); // a replay
    return 0;
}
