// The folders of a project: a project is named either by a folder's path or
// by its display name, and every folder carrying that name belongs to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvel {

class StoreAccess;

// The roots (in the order given) whose path equals `project` byte for byte or
// whose display name (project_name) does. Takes the names cache lock only.
std::vector<std::string> roots_of_project(const std::vector<std::string>& roots, std::string_view project);

// Every stored root in the index's order, or with a project only its roots
// (roots_of_project). Fails with kPoisonedLock or the store's opening error.
// Takes the index lock while the roots are listed and releases it before the
// display names are looked up. Requires: the index lock not held.
[[nodiscard]] Result<std::vector<std::string>> project_roots(const StoreAccess& store_access,
                                                             const std::optional<std::string>& project);

}  // namespace korvel
