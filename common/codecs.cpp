/*
 * Forwards picture decoding and encoding to function pointers looked up in a shared library, which
 * the first call of either kind loads for both.
 */
#include "common/codecs.hpp"

#include <dlfcn.h>

#include "common/error.hpp"
#include "common/pelmora_env.hpp"

namespace pelmora::codecs {
namespace {

struct Module {
    DecodeFn decode;
    EncodeFn encode;
};

// Loaded once and kept: a failed load throws, and the next use tries again.
const Module& _module() {
    // An exception leaves the static uninitialised, which is what lets a later call retry;
    // concurrent first callers wait for one load.
    static const Module m = [] {
        const std::filesystem::path path = pelmora_env::codecs_module();
        // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a later call.
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = ::dlerror();
            throw Error("絵の読み書きの部品を読み込めない: " + path.string() + "（" +
                        (why ? why : "?") + "）");
        }
        Module out{reinterpret_cast<DecodeFn>(::dlsym(h, "pelmora_codecs_decode")),
                   reinterpret_cast<EncodeFn>(::dlsym(h, "pelmora_codecs_encode"))};
        if (!out.decode || !out.encode) throw Error("絵の読み書きの部品が古い: " + path.string());
        return out;
    }();
    return m;
}

}  // namespace

cv::Mat decode(std::string_view bytes, int flags) {
    cv::Mat out;
    // The returned bool can be dropped: on failure the module leaves out empty.
    _module().decode(bytes.data(), bytes.size(), flags, &out);
    return out;
}

bool encode(const std::string& ext, const cv::Mat& img, const std::vector<int>& params,
            std::vector<uchar>& out) {
    return _module().encode(ext.c_str(), &img, params.data(), params.size(), &out);
}

}  // namespace pelmora::codecs
