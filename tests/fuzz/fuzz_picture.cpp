// The reader of pictures from the user's folders: any bytes as a picture file. It is refused
// with InvalidArgument or decoded within the size limit, and its header agrees with it. The same
// bytes shrunk while decoded (the thumbnails' way) give nothing or the shrunk size.
#include <cstdint>
#include <cstdlib>

#include "app/pictures.hpp"
#include "common/error.hpp"
#include "common/image.hpp"
#include "fuzz_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int max_side = 512;
    const auto path = fuzz::as_file(fuzz::text(data, size), "絵.png");
    const auto header = pelmora::header_size(path);
    try {
        const cv::Mat m = studio::read_untrusted(path, max_side);
        if (m.empty() || m.cols > max_side || m.rows > max_side || !header ||
            header->width != m.cols || header->height != m.rows)
            std::abort();
    } catch (const pelmora::Error&) {
    }
    if (header && static_cast<double>(header->width) * header->height <= 1 << 22) {
        const int k = 1 + static_cast<int>(size % 5);
        const auto small = pelmora::png_shrunk_over_white(fuzz::text(data, size), k);
        if (small && (small->cols != (header->width + k - 1) / k ||
                      small->rows != (header->height + k - 1) / k))
            std::abort();
    }
    return 0;
}
