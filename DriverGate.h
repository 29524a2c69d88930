// The driver gate: who may enter the GL driver, and when no one may. At
// process exit (a handler registered once the driver has loaded, so that it
// runs before the driver's own teardown) the gate closes: no new task is
// accepted, a worker inside the driver gets up to kExitWaitMs to come out,
// and a worker that would enter afterwards parks for good. In the child of a
// fork() made once a worker had started, the workers and their contexts
// stayed in the parent: every call there is refused at once.
//
// The gate has no lock of its own: its state is atomic. Around a fork() the
// forking thread holds the factory's lock and the log bridge's (see
// InstallForkHandlers), so that the child finds them free.
#ifndef QEL_DRIVER_GATE_H
#define QEL_DRIVER_GATE_H

#include <mutex>

// The longest a process exit waits for a worker inside the driver.
const unsigned kExitWaitMs = 2000;

// Any thread. Whether exit() has begun.
bool ProcessExiting();
// Host threads, at the start and end of a call: true when the process exits
// on this very thread, and the call answers 1 at once. A call on any other
// thread once exit() has begun never returns, as if the process had ended
// during it: answering would let the host's thread run on into its own
// teardown, even into a second exit() beside the first.
bool RefusedWhileExiting();

// Worker threads, around every stretch of driver calls: false once the
// process exits, when the caller must stay out of the driver (and park).
bool EnterDriver();
void LeaveDriver();
// Waits for the end of the process: a worker that finds the process exiting
// must not run its thread's exit path through the driver's thread state.
[[noreturn]] void Park();

// Worker threads, GL context current. The exit handler goes in right after
// the driver has loaded (the first context), so that it runs before the
// driver's own exit handlers and static destructors; exit() during the
// bring-up itself stays a risk no handler can cover. Later calls do nothing.
void RegisterExitHandler();
// The driver's compiler registers static destructors of its own the first
// time it uses them, during compiles and the first draws of a program: a
// handler registered before those would run after them, while a worker may
// still be compiling. So the handler goes in again after every
// initialisation and after the first frames that follow it.
void RenewExitHandler();
// One small program compiled and drawn, then deleted: the driver's compiler
// sets up (and registers for exit) what it sets up on first use now, during
// the start-up, instead of during the first effect's compile. Leaves no
// state behind but what it restores.
void WarmUpCompiler();

// The factory, before its first engine: installs the fork handlers once.
// factory_lock is held with the log bridge's lock across every fork().
void InstallForkHandlers(std::mutex* factory_lock);
// Before a worker thread starts: from then on a forked child cannot bring GL
// up again safely.
void NoteWorkerStarted();
// Whether this process is such a child.
bool InForkedChild();
// True in such a child, where call must answer at once; the first such call
// says why.
bool RefusedInChild(const char* call);

#endif
