#pragma once
// Shared by the decoder fuzz targets: the protocol mask and table of each
// decoder library (libclassic, libkavro, libquatro) and of all protocols.
#include "core/kvdec.h"
#include "proto/kvproto.h"

struct fuzz_library {
    int mask;
    const kv_protocol_table* (*table)();
};

inline const fuzz_library fuzz_libraries[4] = {
    {KV_PROTO_OPERA, kv_table_opera},
    {KV_PROTO_KVS | KV_PROTO_KVL, kv_table_kavro},
    {KV_PROTO_PI4, kv_table_pi4},
    {KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL | KV_PROTO_PI4, kv_table_all},
};
