// The script reader: any bytes as a script file, then the engine and voice chosen from its
// head. A script is refused with an Error or read into lines whose tags stay in their range,
// each line of a dialogue naming one of its speakers (and those of a plain script none).
#include <cstdint>
#include <cstdlib>

#include "common/error.hpp"
#include "fuzz_files.hpp"
#include "voice/script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::as_file(fuzz::text(data, size), "台本.txt");
    try {
        const make_voice::Script s = make_voice::parse_script(path);
        for (const auto& line : s.lines) {
            if (!line.is_object() || !line.contains("text") || !line["text"].is_string())
                std::abort();
            if (line.contains("speaker") != !s.speakers.empty() ||
                (line.contains("speaker") &&
                 (!line["speaker"].is_string() ||
                  !make_voice::speaker_of(s, line["speaker"].get<std::string>()))))
                std::abort();
            for (const auto& [key, value] : line.items())
                if (key != "text" && key != "speaker" &&
                    (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 100))
                    std::abort();
        }
        make_voice::pick(std::nullopt, std::nullopt, std::nullopt, s.head, std::nullopt);
    } catch (const pelmora::Error&) {
    }
    return 0;
}
