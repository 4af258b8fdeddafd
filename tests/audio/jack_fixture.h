#pragma once
// For the GoogleTest programs that play and capture through the private JACK
// server of jack_server.h: the server check of a test's SetUp, and the JACK
// device found through a device-information call (kva_device_info inside
// the tree, kvl_audio_device_info through libkvcore).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "jack_server.h"

namespace kvjack {

// Skips the running test unless the server runs, or fails it when
// KV_REQUIRE_JACK is set (CI). The caller's SetUp returns when
// IsSkipped() or HasFatalFailure() is then true.
inline void need_server(bool up)
{
    if (up)
        return;
    if (std::getenv("KV_REQUIRE_JACK"))
        FAIL() << "JACK server required but not started: " << why_not();
    GTEST_SKIP() << "no JACK server: " << why_not();
}

// The last of the count devices whose host API is JACK's, or -1.
template <class Device>
int find_device(int count, int (*info)(int, Device*))
{
    int found = -1;
    for (int i = 0; i < count; ++i) {
        Device d{};
        if (info(i, &d) == 0 && std::strstr(d.host_api, "JACK"))
            found = i;
    }
    return found;
}

}  // namespace kvjack
