// The status-bar icon's image, built into the program.
#pragma once

namespace korvel {

extern const unsigned char kTrayIconPng[];
extern const unsigned kTrayIconPngSize;

}  // namespace korvel
