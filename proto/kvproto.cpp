#include "proto/kvproto.h"

#include "kavro/kavropass.h"
#include "opera/kvcpass.h"
#include "pi4/pi4pass.h"

namespace {

const kv_protocol* const ROWS[] = {&KVC_PROTOCOL, &KAVRO_KVS_PROTOCOL, &KAVRO_KVL_PROTOCOL,
                                   &PI4_PROTOCOL};
constexpr int NROWS = sizeof ROWS / sizeof ROWS[0];

const kv_protocol_table OPERA_TABLE = {ROWS, NROWS, KV_PROTO_OPERA};
const kv_protocol_table KAVRO_TABLE = {ROWS, NROWS, KV_PROTO_KVS | KV_PROTO_KVL};
const kv_protocol_table PI4_TABLE = {ROWS, NROWS, KV_PROTO_PI4};
const kv_protocol_table ALL_TABLE = {ROWS, NROWS,
                                     KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL | KV_PROTO_PI4};

}  // namespace

const kv_protocol_table* kv_table_opera() { return &OPERA_TABLE; }
const kv_protocol_table* kv_table_kavro() { return &KAVRO_TABLE; }
const kv_protocol_table* kv_table_pi4() { return &PI4_TABLE; }
const kv_protocol_table* kv_table_all() { return &ALL_TABLE; }
