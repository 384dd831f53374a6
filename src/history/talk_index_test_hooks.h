// What tests change in the process-wide talk index. Only tests and
// talk_index.cpp include this.
#pragma once

namespace korvel {

// Drops the process's talk index; the next `talk_index` opens it
// again from the data directory of that moment. Holders keep theirs.
void reset_talk_index_for_tests();

}  // namespace korvel
