#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace service {

// Items 0 .. count-1 worked on by up to `workers` threads at once. Each item's
// log lines are held back and written together, in item order, as soon as the
// items before it are done, so the log reads as if the items ran one after the
// other. With one worker every item runs on the calling thread and its lines
// go out as they come.
//
// `work(worker, index, log)` runs on worker `worker` (0 .. workers-1; an item's
// worker is the only one using it at that time); it should not raise. No new
// item starts once a stop is asked for; what was raised first is raised again
// after every started item ended.
using TItemLog = std::function<void(const std::string&)>;
using TItemWork = std::function<void(int worker, std::size_t index, const TItemLog& log)>;
void RunInOrder(std::size_t count, int workers, const TItemWork& work, const TItemLog& log);

}  // namespace service
