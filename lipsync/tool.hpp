#pragma once
namespace lipsync {
// `lipsync parts …` and `lipsync video …`.
int lipsync_main(int argc, char** argv);
}  // namespace lipsync
