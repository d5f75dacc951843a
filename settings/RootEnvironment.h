#pragma once

namespace settings {

// Started by root, the program goes on as the service account after the
// display is open, while it still holds root's connection to the display. So
// that no file the account controls is read after that (fontconfig reads its
// user files from HOME and the XDG folders), these point at system places
// only, before anything is opened: HOME and the XDG user folders at a folder
// that does not exist, the XDG system folders at the system's own. The
// display's credentials are kept where HOME named them. Does nothing for
// anyone else; true when started by root.
bool ConfineRootEnvironment();

// The same, whoever runs it (for the tests).
void ConfineEnvironmentToSystemPlaces();

}  // namespace settings
