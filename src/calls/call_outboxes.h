// Where the transcription of a call puts its texts: the two outboxes of the
// live link, seen from the producing side. Each is a sending end held in a
// function, so that dropping the function drops that end (the last session
// end gone closes the session outbox; the transcription's media end gone
// closes the media outbox).
#pragma once

#include <functional>
#include <string>

#include "calls/outbox.h"  // SendResult

namespace korvel {

// Puts one text on the session outbox without waiting; false once the link
// has ended (the text is dropped then).
using SessionSink = std::function<bool(std::string text)>;

// Puts one text on the media outbox without waiting: kAccepted, kFull (the
// outbox holds its 512 texts; the text is dropped) or kClosed (the link has
// ended).
using MediaSink = std::function<SendResult(std::string text)>;

}  // namespace korvel
