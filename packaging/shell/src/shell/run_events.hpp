// The run-event handler: exit requests and the final exit.
#pragma once

#include "framework/handle.hpp"
#include "shell/close.hpp"

namespace tw::shell {

// The final exit's rule, without asking the user: an indexing server stays
// up in the background unless its preference is "stop".
QuitMode final_exit_mode(const ClosingAnswer& answer);

void on_run_event(const fw::AppHandle& app, fw::RunEvent& event);
void on_run_event_with(const fw::AppHandle& app, fw::RunEvent& event, const CloseIo& io);

}  // namespace tw::shell
