// Texts and values the field debugger's checks share.
#pragma once

namespace merovane::diagnostics {

// The site id under which the debugger describes, imports and recovers recordings; nothing reaches a service.
inline constexpr const char* DEBUG_SITE_ID = "debug";

// A failure of the PC's own file operations inside a check; the system's text is English and names paths.
inline constexpr const char* PC_ERROR_MESSAGE =
    "PCでの処理中にエラーが発生しました。管理者に確認してください。";

}  // namespace merovane::diagnostics
