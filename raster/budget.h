// The pixel budget: the largest page, in pixels, that a reader decodes. It guards
// against pages whose size alone would take all memory, like the image-size limits
// of common imaging libraries; a page above it is refused with ieeSizeLimit. Each
// read takes it from its parameter record (PixelBudget).
#pragma once

#include <cstdint>
#include <string>

namespace quire {

constexpr std::int64_t kDefaultPixelBudget = 1000000000;  // one gigapixel

// A budget as a setting gives it: values below 1 mean the default.
constexpr std::int64_t IEPixelBudgetOrDefault(std::int64_t pixels) {
  return pixels < 1 ? kDefaultPixelBudget : pixels;
}

// The refusal text for a page of width x height over budget.
std::string IEOverBudgetText(std::int64_t width, std::int64_t height, std::int64_t budget);

}  // namespace quire
