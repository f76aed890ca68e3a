// The pixel budget: the largest page, in pixels, that a reader decodes. It guards
// against pages whose size alone would take all memory, like the image-size limits
// of common imaging libraries; a page above it is refused with ieeSizeLimit.
#pragma once

#include <cstdint>
#include <string>

namespace quire {

constexpr std::int64_t kDefaultPixelBudget = 1000000000;  // one gigapixel

std::int64_t IEPixelBudget();
// Values below 1 restore the default.
void IESetPixelBudget(std::int64_t pixels);
// The refusal text for a page of width x height over the budget.
std::string IEOverBudgetText(std::int64_t width, std::int64_t height);

}  // namespace quire
