// The module's hooks for the interpreter's exit (atexit) and for fork() (os.register_at_fork),
// which uphold the rules of gil.hpp.
#pragma once

namespace orvane::python {

// Registers the hooks; last in the module's definition.
void registerLifecycleHooks();

}  // namespace orvane::python
