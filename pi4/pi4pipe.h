#pragma once
// PI4 decode pass: message classification.

// Classifies a decoded message (first 8 characters, spaces trimmed):
// 1 = callsign message (callsign gets the whole text, slashes included),
// 2 = "/" + 4- or 6-character locator (locator gets it), 0 = not valid.
// Both outputs are set to "" first; they hold at least 9 and 7 bytes.
int kv_pi4_message(const char* message, char* callsign, char* locator);
