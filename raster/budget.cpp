#include "raster/budget.h"

#include <atomic>

namespace quire {

namespace {
std::atomic<std::int64_t> gBudget{kDefaultPixelBudget};
}  // namespace

std::int64_t IEPixelBudget() { return gBudget.load(std::memory_order_relaxed); }

void IESetPixelBudget(std::int64_t pixels) {
  gBudget.store(pixels < 1 ? kDefaultPixelBudget : pixels, std::memory_order_relaxed);
}

std::string IEOverBudgetText(std::int64_t width, std::int64_t height) {
  return "the page's " + std::to_string(width) + " x " + std::to_string(height) + " = " +
         std::to_string(width * height) + " pixels are more than the pixel budget of " +
         std::to_string(IEPixelBudget());
}

}  // namespace quire
