#pragma once

namespace nl::exit_code {
inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;
inline constexpr int kIdentityMissing = 3;  // missing or unreadable identity file
inline constexpr int kLockHeld = 4;
inline constexpr int kWrongPassword = 5;
// A solo chain file that cannot be read as a chain: the only copy of its world, left as it is.
inline constexpr int kChainUnreadable = 6;
}  // namespace nl::exit_code
