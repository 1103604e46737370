// Qt's own texts (a text field's context menu, standard buttons) in the language the program's
// messages are shown in.
#pragma once

#include <string>

namespace QtSprache {

// The language of the program's messages: the first candidate localisation of the user's
// preference ("de", "en", ...).
std::string sprache();

// Loads Qt's translations for `sprache` from Qt's translation folder and installs them in the
// running application (made before). False when there are none for that language (English
// needs none) or they cannot be read; Qt then stays English.
bool laden(const std::string& sprache);

} // namespace QtSprache
