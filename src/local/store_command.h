// Helpers for commands that work on the store: run work on the store, and turn a result into the command's answer.
#pragma once

#include <utility>
#include <vector>

#include "base/command_table.h"
#include "base/json.h"
#include "base/result.h"
#include "local/store.h"

namespace korvel {

// `work(Store&)` on `store_access`'s store (opened on first use); the store's
// opening error is the answer when it cannot be opened.
template <class Work>
Result<Json> on_store(const StoreAccess& store_access, Work work) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  return work(**s);
}

// The value written by `shape`, or the error passed on.
template <class T, class Shape>
Result<Json> shaped(const Result<T>& value, Shape shape) {
  if (!value) return std::unexpected(value.error());
  return shape(*value);
}

// true, or the error passed on.
inline Result<Json> answered_true(const Status& status) {
  if (!status) return std::unexpected(status.error());
  return Json(true);
}

}  // namespace korvel
