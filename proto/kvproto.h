#pragma once
// The protocol tables of the deliverables: every protocol the suite decodes,
// one row each (kvpipe.h), in decode order OPERA, KVS, KVL, PI4. The tables
// differ only in the bits whose passes they run; every table holds all rows,
// so each pass finds the frames of the others for its rival tests.
//
// A new protocol is its folder, its row, and one line in kvproto.cpp.
#include "core/kvpipe.h"

const kv_protocol_table* kv_table_opera();  // decodes OPERA (classicd, libclassic)
const kv_protocol_table* kv_table_kavro();  // decodes KVS and KVL (libkavro)
const kv_protocol_table* kv_table_pi4();    // decodes PI4 (libquatro)
const kv_protocol_table* kv_table_all();    // decodes every protocol
