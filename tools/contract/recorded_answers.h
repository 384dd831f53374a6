// The answers the pages' declared shapes are held against,
// web/src/test/recordedAnswers.ts, recorded from the application itself: each
// command that declares an answer shape is run through the real command table
// over a small store made for the recording (one folder of the user's with
// two files, a coding-agent transcript about it, a kept call with its
// recording, a task), and its answer is written as the command gave it. The
// build target `page_contract` writes the file (write_page_contract.cpp);
// tests/app/page_contract_test.cpp only checks that the committed file is
// current, and the pages' test parses every answer with its declared shape.
#pragma once

#include <string>

#include "base/result.h"

namespace korvel {

// The text of recordedAnswers.ts. The recording's folder is a fresh temporary
// one, written in the answers as "/home/ana" so that the text is the same on
// every machine. For its run it points the process's data folder, home,
// service address, sound server and display at that folder (each restored
// afterwards) and uses the process's talk index and chosen capture source:
// call it with no other thread using them. Fails naming the step when a
// command's answer is an error, or naming a command that declares a shape
// and is neither run by a step nor listed as left out (with its reason).
[[nodiscard]] Result<std::string> recorded_answers();

}  // namespace korvel
