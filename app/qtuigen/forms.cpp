// uic generates a form's header only when a source of the target includes it; these includes
// make this library produce all of them.
#include "ui_RSSIViewDialog.h"
#include "ui_main.h"
#include "ui_networkVersionDialog.h"
