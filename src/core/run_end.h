// How a monitoring run ends, whoever ends it: its end (the shutdown sequence) runs once
// and the process ends with the status it returns, without atexit handlers or static
// destructors, which would run under the threads that are still going.
//
// Qt ends the process by itself when the window's display goes away, also while the
// window is being built: its X11 backend calls exit(1) on the UI thread, its Wayland
// backend _exit(1) on its event thread and on the UI thread at once, and its fatal
// errors come here through exit() too (ui/qt_ui.cpp). The executable therefore defines
// exit() and _exit() itself; it exports its symbols, so every library's calls resolve to
// these, and once a run's end is set they run it. Before that, and in a child forked
// later, they go straight on to the C library. An atexit handler would miss _exit() and
// run after the handlers registered later; watching the connection ourselves would race
// Qt's own reader threads.
//
// Threads: the end runs on the thread of the first caller (the main thread after the
// loop, the thread that takes an interrupt request, or whichever thread Qt ends the
// process on); every other caller, at the same time or later, blocks until the process
// has ended. So the end must not need the loop. A thread that the end waits for (it
// holds a WaitGroupDone) never runs it: it counts itself as ended, hands the end to a
// thread of its own if none runs it yet, and blocks.
//
// Linked into the executable only: exit() is not to be replaced in the test programs.
#pragma once

#include <functional>

namespace ferolt {

// Makes `end` the way this process ends from now on. Called once, on the main thread,
// when everything `end` uses exists.
void setRunEnd(std::function<int()> end);

// Runs the end set (once per process, see above) and ends the process with its status.
[[noreturn]] void finishRun();

// Ends the process with `status` at once: standard streams flushed, no atexit handler,
// no static destructor. In AddressSanitizer builds the leak check runs first, and leaks
// end the process with the sanitizer's status instead; what the process keeps until its
// end must stay reachable.
[[noreturn]] void endProcess(int status);

}  // namespace ferolt
