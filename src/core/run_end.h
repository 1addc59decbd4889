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
// Every end is bounded: a watchdog thread, started with the end set, wakes when the end
// begins; should the process still exist a bound later (a thread stuck holding what the
// end needs, a wait that never returns), it writes one line to standard error and the
// process dies by SIGABRT (a core where the system keeps them). Nothing in the end takes
// a lock that a thread stuck elsewhere may hold (no stdio flush: our output does not use
// stdio).
//
// Linked into the executable only: exit() is not to be replaced in the test programs.
#pragma once

#include <chrono>
#include <functional>

namespace ferolt {

// How long an end may take, well above the slowest correct one (the reading loop's
// one-second read, the console's grace, a cloud post cut short).
inline constexpr std::chrono::seconds kEndBound{10};

// Makes `end` the way this process ends from now on, and starts its watchdog with
// `bound` (shorter in tests). Called once, on the main thread, when everything `end` uses
// exists.
void setRunEnd(std::function<int()> end, std::chrono::nanoseconds bound = kEndBound);

// Runs the end set (once per process, see above) and ends the process with its status.
[[noreturn]] void finishRun();

// Whether the end has begun: from then on nothing new is started (no message box, no
// application loop).
bool runEnding();

// Ends the process with `status` at once: no stdio flush, no atexit handler, no static
// destructor. In AddressSanitizer builds the leak check runs first, and leaks end the
// process with the sanitizer's status instead; what the process keeps until its end must
// stay reachable.
[[noreturn]] void endProcess(int status);

}  // namespace ferolt
