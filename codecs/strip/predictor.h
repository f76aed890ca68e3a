// Horizontal differencing (TIFF Predictor 2) of one row, in place. Each sample
// is stored as its difference from the same sample of the pixel to its left;
// the first pixel stays as it is. width is in pixels, samples per pixel >= 1.
#pragma once

#include <cstdint>

namespace quire {

// 8-bit samples: differences modulo 256.
void PredictorEncodeRow8(std::uint8_t* row, std::int64_t width, std::int32_t samples);
void PredictorDecodeRow8(std::uint8_t* row, std::int64_t width, std::int32_t samples);

// 16-bit samples in the file's byte order: differences modulo 65536.
void PredictorEncodeRow16(std::uint8_t* row, std::int64_t width, std::int32_t samples,
                          bool bigEndian);
void PredictorDecodeRow16(std::uint8_t* row, std::int64_t width, std::int32_t samples,
                          bool bigEndian);

}  // namespace quire
