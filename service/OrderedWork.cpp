#include "service/OrderedWork.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cancellation.h"

namespace service {

namespace {

// How far the workers may run ahead of the first item not yet written, which
// bounds the lines held back when one item takes long.
constexpr std::size_t kLookAheadPerWorker = 256;

}  // namespace

void RunInOrder(std::size_t count, int workers, const TItemWork& work, const TItemLog& log) {
  if (count == 0) return;
  workers = static_cast<int>(std::min<std::size_t>(workers < 1 ? 1 : workers, count));
  if (workers <= 1) {
    for (std::size_t i = 0; i < count && !platform::Cancellation::Requested(); ++i) {
      work(0, i, log);
    }
    return;
  }

  struct Item {
    std::vector<std::string> lines;
    bool done = false;
  };
  std::vector<Item> items(count);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;     // the next item to start
  std::size_t written = 0;  // items before this one are written
  int held_back = 0;        // workers waiting for the window to move on
  std::exception_ptr failure;
  const std::size_t window = kLookAheadPerWorker * static_cast<std::size_t>(workers);

  auto worker_loop = [&](int worker) {
    while (true) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex);
        ++held_back;
        changed.wait(lock, [&] {
          return next >= count || failure || platform::Cancellation::Requested() ||
                 next < written + window;
        });
        --held_back;
        if (next >= count || failure || platform::Cancellation::Requested()) break;
        index = next++;
      }
      std::vector<std::string> lines;
      try {
        work(worker, index, [&lines](const std::string& s) { lines.push_back(s); });
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
      bool wake = false;
      {
        std::lock_guard lock(mutex);
        items[index].lines = std::move(lines);
        items[index].done = true;
        // Items without lines need no writer: they are passed over here, in
        // order, and the writer is woken only for lines, an end or a failure.
        // A wake-up per item would cost a switch of threads per user.
        const std::size_t before = written;
        while (written < count && items[written].done && items[written].lines.empty()) ++written;
        wake = failure != nullptr || written == count || items[written].done ||
               (held_back > 0 && written != before);
      }
      if (wake) changed.notify_all();
    }
    // Wakes the writer, which may be waiting for an item no worker will start.
    changed.notify_all();
  };

  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers));
  int running = workers;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      worker_loop(w);
      std::lock_guard lock(mutex);
      --running;
      changed.notify_all();
    });
  }

  // The calling thread writes the lines, in item order.
  {
    std::unique_lock lock(mutex);
    while (written < count) {
      changed.wait(lock, [&] { return written >= count || items[written].done || running == 0; });
      if (written >= count) break;
      if (!items[written].done) break;  // every worker ended: the rest never started
      std::vector<std::string> lines = std::move(items[written].lines);
      ++written;
      while (written < count && items[written].done && items[written].lines.empty()) ++written;
      const bool wake = held_back > 0;
      lock.unlock();
      if (wake) changed.notify_all();
      for (const auto& line : lines) log(line);
      lock.lock();
    }
  }
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace service
