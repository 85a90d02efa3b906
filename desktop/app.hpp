// The desktop program: one process with a window, a tray icon and notifications that hosts the engine, or
// attaches to the one that already serves its data directory, and shows the web app in its window.
#pragma once

namespace tarnwell::desktop {

// Builds and runs the application on the main thread; returns only through the exit path (or 0 when
// another copy was asked to show its window instead, and 1 when the start failed).
int run();

}  // namespace tarnwell::desktop
