#pragma once
// Messages for the user and links opened in the browser.
#include <string>

#include "base/error.h"

namespace velmora::gui {

// Opens a 300 by 200 window titled `title` holding an information dialog
// with the title and message; dismissing the dialog closes the window.
// Callable from any thread: the work is posted to the UI thread.
void ShowInfo(const std::string& title, const std::string& message);

// Opens an http or https address with the system's handler. Text that does
// not parse, or any other scheme, is an error and nothing opens.
Result<void> OpenURL(const std::string& url);

}  // namespace velmora::gui
