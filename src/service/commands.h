// The service client's commands: sign-in and account, the service address,
// and problem reports.
#pragma once

#include "base/result.h"
#include "base/command_table.h"

namespace korvel {

// Adds account, api_token, api_url, auth_email_start, auth_email_verify,
// auth_google, auth_sign_out, auth_status, crash_reports_setting,
// set_crash_reports, report_error and reports_start. Fails when a name is
// already taken.
[[nodiscard]] Status register_service_commands(CommandTable& table);

}  // namespace korvel
