/*
 * Holds the application's identity as compile-time constants; kVersion and kUserAgent each spell
 * out the version number, so change them together.
 */
#pragma once

namespace jyr_core {

inline constexpr const char* kProductName = "JYR Transfer";
inline constexpr const char* kVersion = "0.3.7";
inline constexpr const char* kUserAgent = "JYR-Transfer/0.3.7";
inline constexpr const char* kBundleId = "app.jyr.transfer";

}  // namespace jyr_core
