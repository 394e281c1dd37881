/*
 * Defines the two set-once cells that the header declares for worker threads.
 */
#include "shell/app_cells.hpp"

namespace tw::shell {

SetOnce<fw::AppHandle> APP_HANDLE;
SetOnce<std::string> START_URL;

}  // namespace tw::shell
