#include "base/guarded.h"

namespace korvel {

std::unexpected<Error> poisoned_lock_error() { return fail(kPoisonedLock); }

}  // namespace korvel
