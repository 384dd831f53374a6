/*
 * Answers each request for a picker window with an immediate failure.
 */
#include "platform/source_picker_window.h"

namespace korvel {

Status show_source_picker_window(PickerWindowDone) { return fail("Picker failed"); }

}  // namespace korvel
