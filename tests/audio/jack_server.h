#pragma once
// A private JACK server with the dummy backend for the sound-card tests: each
// test process starts its own (named after the process id), points PortAudio's
// JACK host API at it through JACK_DEFAULT_SERVER, and stops it at exit.
#include <string>

namespace kvjack {

// Starts the server once per process (48000 Hz, periods of 1024 frames) and
// must run before PortAudio is first initialised. Returns true when it runs;
// otherwise why_not() says what failed.
bool start();
const std::string& why_not();
const std::string& server_name();

// jack_connect from -> to. jack_connect opens a client of its own, which a
// busy machine can fail to do now and then (or hang on: 10 s at most): the
// link is tried three times, 0.3 s apart. true when it stands.
bool connect(const std::string& from, const std::string& to);

// Connects every output port of this process's PortAudio client to the input
// port of the same number (out_0 -> in_0, ...), so that what is played is
// captured again. Both streams must be running. Returns the number of links.
int connect_loopback();

}  // namespace kvjack
