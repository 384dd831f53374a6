// What tests put in place of the source picker window. Only tests and
// source_picker.cpp include this.
#pragma once

#include "capture/desktop_part/source_picker.h"

namespace korvel {

// Replaces the presenter capture_choose uses, by default the picker window of
// this program (GTK, on a thread of its own). Thread-safe.
void install_source_picker(PickerPresenter presenter);

}  // namespace korvel
