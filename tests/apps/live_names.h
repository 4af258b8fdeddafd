#pragma once
// Texts that kavrolive takes from its libraries, read from them for the tests
// (in a source file of their own: the public header stays out of the tests'
// internal includes).
#include <string>

// kvcl_proto_name(1): the OPERA library's display name.
std::string opera_display_name();
