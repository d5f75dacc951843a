#pragma once

#include <functional>

namespace bench {

// Peak memory of the JSON layer and of a publication, each measured in a child
// process of its own (its peak resident size as wait4 reports it). Prints a table.
void MemoryCases(int users, int plates_per_user);

// `work` run in a child process of its own (fork it before any thread starts):
// its peak resident size in bytes, as wait4 reports it, and its time in seconds.
struct ChildRun {
  long long peak = 0;
  double seconds = 0;
};
ChildRun RunInChild(const std::function<void()>& work);

}  // namespace bench
