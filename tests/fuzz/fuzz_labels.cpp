// The label reader: any bytes as a label file, then the mouth track made from its rows.
#include <cstdint>
#include <cstdlib>

#include "common/error.hpp"
#include "fuzz_files.hpp"
#include "lipsync/timing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::as_file(fuzz::text(data, size), "voice.lab");
    try {
        const auto units = lipsync::read_lab_units(path);
        const auto rows = lipsync::read_lab(path);
        if (rows.size() != units.size()) std::abort();
        const auto track = lipsync::shapes_from_lab(rows, 90, 30.0);
        if (track.size() != 90) std::abort();
        lipsync::read_lab_units(fuzz::as_file(lipsync::lab_text(units), "again.lab"));
    } catch (const pelmora::Error&) {
    }
    return 0;
}
