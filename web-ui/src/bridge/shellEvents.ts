// The events the desktop shell dispatches on the page's window. Their names
// live in shellEvents.json, which the shell's build reads as well
// (app/shell/CMakeLists.txt writes them into the shell), so the two sides
// cannot name one event differently.
import names from "./shellEvents.json";

// The connection's state changed: the shell is about to show a failure alert
// over the window (app/shell/status_changed.h says what the page answers).
export const STATUS_CHANGED_EVENT: string = names.statusChanged;
