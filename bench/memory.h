#pragma once

namespace bench {

// Peak memory of the JSON layer and of a publication, each measured in a child
// process of its own (its peak resident size as wait4 reports it). Prints a table.
void MemoryCases(int users, int plates_per_user);

}  // namespace bench
