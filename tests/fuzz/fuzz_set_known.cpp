// libFuzzer target: the known-callsign tokenizer that kvcl_set_known,
// kvt_set_known and pi4l_set_known share, on arbitrary text, with each
// library's protocol table (each keeps names in its own form). A list is
// taken or refused whole: the same text gives the same count whatever list
// came before, and a refusal says why.
#include <cstring>
#include <string>

#include "fuzz_decoders.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const fuzz_library& lib = fuzz_libraries[data[0] % 4];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    kvdec_decoder* d = kvdec_create(lib.mask, lib.table());
    fuzz_check(d != nullptr);
    const int first = kvdec_set_known(d, text.c_str());
    fuzz_check(first >= -1 && first <= KVDEC_MAX_KNOWN);
    fuzz_check((first == -1) == (kvdec_error(d)[0] != '\0'));
    // Each name is at least one character plus a separator.
    fuzz_check(first <= static_cast<int>(text.size() / 2 + 1));
    // After a list of two, or after the text itself: the same answer.
    fuzz_check(kvdec_set_known(d, "DL1ABC G4JNT") >= 0);
    fuzz_check(kvdec_set_known(d, text.c_str()) == first);
    fuzz_check(kvdec_set_known(d, text.c_str()) == first);
    fuzz_check(kvdec_set_known(d, nullptr) == 0 && kvdec_error(d)[0] == '\0');
    kvdec_destroy(d);
    return 0;
}
