/*
 * Keeps the reporter in one atomic pointer, which each report loads once before testing and
 * calling it.
 */
#include "base/fault.h"

#include <atomic>

namespace korvel {
namespace {
std::atomic<FaultReporter> reporter{nullptr};
}  // namespace

void set_fault_reporter(FaultReporter r) { reporter.store(r); }

void report_fault(const Fault& fault) {
  if (FaultReporter r = reporter.load()) r(fault);
}

}  // namespace korvel
