#pragma once
// A moving test picture for demos, benchmarks and tests of the video
// paths: soft colour ramps that scroll with the frame number and a light
// square that moves across them, so that encoded frames differ from one to
// the next and a decoded picture can be compared with its source.
//
// Thread: plain functions.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarvelin {

// Frame `t` of the picture: bottom-up BGR rows of width x 3 bytes.
std::vector<std::uint8_t> MovingTestPicture(int width, int height, int t);
void MovingTestPicture(int width, int height, int t, std::uint8_t *out);

// Peak signal-to-noise ratio of two pictures of `bytes` bytes, in dB
// (1000 for equal pictures).
double PicturePsnrDb(const std::uint8_t *a, const std::uint8_t *b, std::size_t bytes);

} // namespace zarvelin
