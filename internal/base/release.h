#pragma once
// Letting go of an object from a thread that the object's destructor joins.

#include <memory>

namespace pel::base {

// Drops p on a thread of its own, so that a destructor which stops and joins
// the calling thread never runs on it. Such threads are joined when the program
// ends; one asked for while it ends (from an exit handler, or a thread still
// at work then) is left to end with it. Any thread.
void ReleaseElsewhere(std::shared_ptr<void> p);

}  // namespace pel::base
