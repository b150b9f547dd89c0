// Fixed settings of the desktop shell: the application identity, the one
// window and the origin the page is served from.
#pragma once

namespace qv::shell {

inline constexpr const char *kProductName = "Quorvelin";
inline constexpr const char *kApplicationId = "com.halvoran.cloud.macos";
inline constexpr const char *kWindowLabel = "main";
inline constexpr const char *kWindowTitle = "Quorvelin";
inline constexpr int kWindowWidth = 420;
inline constexpr int kWindowHeight = 792;

// The page is served from our own scheme, which is the only origin that may
// reach the command handler.
inline constexpr const char *kAssetScheme = "quorvelin";
inline constexpr const char *kAssetHost = "app";
inline constexpr const char *kAppOrigin = "quorvelin://app";
inline constexpr const char *kStartUri = "quorvelin://app/index.html";
// Development builds may load the page from the local development server.
inline constexpr const char *kDevServerOrigin = "http://localhost:3000";

// Name of the script-message handler the page posts commands to.
inline constexpr const char *kBridgeHandlerName = "quorvelin";
// Name of the handler the page tells the language it shows (a plain message,
// no reply); the native alerts follow it.
inline constexpr const char *kLanguageHandlerName = "quorvelinLanguage";
// Name of the handler that answers how many keys the view had been handed at
// the last mouse button press (key_order.h).
inline constexpr const char *kKeysHandlerName = "quorvelinKeys";

}  // namespace qv::shell
