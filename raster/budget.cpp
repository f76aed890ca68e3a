/*
 * Builds the refusal text naming the page's width, height, their product in 64 bits, and the pixel
 * budget.
 */
#include "raster/budget.h"

namespace quire {

std::string IEOverBudgetText(std::int64_t width, std::int64_t height, std::int64_t budget) {
  return "the page's " + std::to_string(width) + " x " + std::to_string(height) + " = " +
         std::to_string(width * height) + " pixels are more than the pixel budget of " + std::to_string(budget);
}

}  // namespace quire
