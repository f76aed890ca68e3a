// Work produced out of order on worker threads and taken in order on the calling
// thread: the run's page pipeline. Item k is produced by produce(k) on one of the
// workers, at most `window` items ahead of the one the caller takes, so the memory
// held stays a few items whatever the count. With no workers, Take(k) produces
// item k itself: the same calls in the same order as a loop would make.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quire {

template <class T>
class TOrderedWorkers {
public:
  using TProduce = std::function<std::unique_ptr<T>(int index)>;

  // count items; threads workers (0: everything on the caller's thread).
  TOrderedWorkers(int count, int threads, int window, TProduce produce)
      : fCount(count), fWindow(std::max(1, window)), fProduce(std::move(produce)) {
    for (int t = 0; t < threads; ++t) fWorkers.emplace_back([this] { Work(); });
  }
  ~TOrderedWorkers() {
    Stop();
    for (auto& t : fWorkers) t.join();
  }
  TOrderedWorkers(const TOrderedWorkers&) = delete;
  TOrderedWorkers& operator=(const TOrderedWorkers&) = delete;

  // Item index, taken in increasing order; waits for it when a worker has it in hand,
  // calling idle (when given) every few hundredths of a second meanwhile.
  std::unique_ptr<T> Take(int index, const std::function<void()>& idle = {}) {
    if (fWorkers.empty()) return fProduce(index);
    std::unique_lock lock(fMutex);
    fTaken = index;
    fChanged.notify_all();
    const auto ready = [&] { return fDone.count(index) != 0 || (fNext <= index && fStopped); };
    while (!fChanged.wait_for(lock, std::chrono::milliseconds(30), ready)) {
      if (!idle) continue;
      lock.unlock();
      idle();
      lock.lock();
    }
    auto it = fDone.find(index);
    if (it == fDone.end()) return nullptr;
    std::unique_ptr<T> r = std::move(it->second);
    fDone.erase(it);
    return r;
  }

  // No further item is started; items in hand are finished and dropped.
  void Stop() {
    std::lock_guard lock(fMutex);
    fStopped = true;
    fChanged.notify_all();
  }

private:
  void Work() {
    for (;;) {
      int k;
      {
        std::unique_lock lock(fMutex);
        fChanged.wait(lock, [&] { return fStopped || fNext >= fCount || fNext < fTaken + fWindow; });
        if (fStopped || fNext >= fCount) return;
        k = fNext++;
      }
      std::unique_ptr<T> r = fProduce(k);
      std::lock_guard lock(fMutex);
      fDone[k] = std::move(r);
      fChanged.notify_all();
    }
  }

  const int fCount;
  const int fWindow;
  TProduce fProduce;
  std::mutex fMutex;
  std::condition_variable fChanged;
  std::map<int, std::unique_ptr<T>> fDone;
  int fNext = 0;   // next item a worker starts
  int fTaken = 0;  // item the caller waits for or took last
  bool fStopped = false;
  std::vector<std::thread> fWorkers;
};

}  // namespace quire
