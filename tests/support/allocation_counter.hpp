// Counts the program's heap allocations (global operator new is replaced in
// allocation_counter.cpp), so a test can show that a path allocates nothing.
#pragma once

namespace orvane::test {

long allocations();

}  // namespace orvane::test
